/* A plain C host: the header compiles as C, the record has the size hosts
 * rely on, and fbp links and runs. */
#include <math.h>
#include <stdio.h>

#include "interface_fdk_angle.h"

typedef char record_is_112_bytes[sizeof(fbp_params) == 112 ? 1 : -1];

int main(void) {
    float samples[2][2][1] = {{{1.0f}, {1.0f}}, {{1.0f}, {1.0f}}};
    float *proj_rows[2][2] = {{samples[0][0], samples[0][1]},
                              {samples[1][0], samples[1][1]}};
    float **proj[2] = {proj_rows[0], proj_rows[1]};
    float voxel = 0.0f;
    float *vol_row = &voxel;
    float **vol_plane = &vol_row;
    fbp_params p = {0};

    p.src_radius = 10.0f;
    p.det_span_u = 0.2f;
    p.det_span_v = 2.0f;
    p.n_u = 2;
    p.n_v = 2;
    p.n_views = 1;
    p.src_det_dist = 20.0f;
    p.fov_radius = 1.0f;
    p.grid_size = 1;
    p.pitch_z = 1.0f;
    p.nx = p.ny = p.nz = 1;
    p.proj = proj;
    p.vol = &vol_plane;
    fbp(&p);

    /* A uniform detector seen from distance 10: -pi * 10 / 1 * 1 / 10^2. */
    if (fabsf(voxel - (float)(-3.14159265358979 / 10.0)) > 1e-6f) {
        printf("unexpected voxel %.9g\n", voxel);
        return 1;
    }
    printf("c host: voxel %.9g\n", voxel);
    return 0;
}
