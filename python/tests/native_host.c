/* A host written in C, as any program would use the library, to check the
 * Python layer against:
 *
 *   native_host layout
 *       prints "name offset size" for every field of fbp_params, then
 *       "sizeof size".
 *   native_host run RECORD PROJ VOL
 *       fills the record from RECORD (lines "name value"), reads the
 *       projections from PROJ (float32, column, row, view; view fastest),
 *       backprojects, and writes the volume to VOL (float32, x, y, z; z
 *       fastest).  Every row is its own allocation.
 */
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "interface_fdk_angle.h"

#define FLOAT_FIELDS(X)                                                     \
    X(src_radius) X(det_span_u) X(angle_offset) X(det_span_v)              \
    X(det_offset_u) X(det_offset_v) X(vol_shift_x) X(vol_shift_y)          \
    X(vol_shift_z) X(vol_offset_x) X(vol_offset_y) X(vol_offset_z)         \
    X(src_det_dist) X(fov_radius) X(pitch_z)
#define INT_FIELDS(X)                                                       \
    X(angle_step) X(n_u) X(n_v) X(n_views) X(grid_size) X(nx) X(ny) X(nz)
#define POINTER_FIELDS(X) X(proj) X(vol)

static float ***alloc_rows(int n0, int n1, int n2) {
    float ***top = malloc(sizeof(float **) * (n0 > 0 ? n0 : 1));
    for (int a = 0; a < n0; ++a) {
        top[a] = malloc(sizeof(float *) * (n1 > 0 ? n1 : 1));
        for (int b = 0; b < n1; ++b) top[a][b] = malloc(sizeof(float) * (n2 > 0 ? n2 : 1));
    }
    return top;
}

static int transfer(float ***rows, int n0, int n1, int n2, FILE *file, int reading) {
    for (int a = 0; a < n0; ++a)
        for (int b = 0; b < n1; ++b) {
            size_t done = reading ? fread(rows[a][b], sizeof(float), n2, file)
                                  : fwrite(rows[a][b], sizeof(float), n2, file);
            if (done != (size_t)n2) return 0;
        }
    return 1;
}

static int read_record(const char *path, fbp_params *p) {
    FILE *file = fopen(path, "r");
    if (!file) return 0;
    char name[64];
    double value;
    while (fscanf(file, "%63s %lf", name, &value) == 2) {
#define SET_FLOAT(f) if (strcmp(name, #f) == 0) p->f = (float)value;
#define SET_INT(f) if (strcmp(name, #f) == 0) p->f = (int)value;
        FLOAT_FIELDS(SET_FLOAT)
        INT_FIELDS(SET_INT)
    }
    fclose(file);
    return 1;
}

int main(int argc, char **argv) {
    if (argc == 2 && strcmp(argv[1], "layout") == 0) {
#define PRINT(f) printf("%s %zu %zu\n", #f, offsetof(fbp_params, f), sizeof(((fbp_params *)0)->f));
        FLOAT_FIELDS(PRINT)
        INT_FIELDS(PRINT)
        POINTER_FIELDS(PRINT)
        printf("sizeof %zu %zu\n", sizeof(fbp_params), sizeof(fbp_params));
        return 0;
    }
    if (argc != 5 || strcmp(argv[1], "run") != 0) return 2;
    fbp_params p;
    memset(&p, 0, sizeof p);
    if (!read_record(argv[2], &p)) return 3;
    p.proj = alloc_rows(p.n_u, p.n_v, p.n_views);
    p.vol = alloc_rows(p.nx, p.ny, p.nz);
    FILE *in = fopen(argv[3], "rb");
    if (!in || !transfer(p.proj, p.n_u, p.n_v, p.n_views, in, 1)) return 4;
    fclose(in);
    fbp(&p);
    FILE *out = fopen(argv[4], "wb");
    if (!out || !transfer(p.vol, p.nx, p.ny, p.nz, out, 0)) return 5;
    fclose(out);
    return 0;
}
