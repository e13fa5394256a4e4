// Runs the fast and the literal backprojection kernels side by side on the
// same scan, through the library's own entry (reconstruct), and prints
// median seconds, voxel-view updates per second and their ratio, for one
// thread and for the whole default team, on the dispatched instruction set
// and (with --targets) on every one the machine supports.
//
// The literal kernel runs over the whole volume at 128^3.  At 256^3 a whole
// run takes minutes, so it runs on every 16th x plane: one-plane slabs spread
// evenly through the volume and through every thread's block, whose rate per
// update made is that of a whole run (--check-slabs measures both).
#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "bp_setup.h"
#include "hwy/highway.h"
#include "kernel_fast.h"
#include "voxel_walk.h"

namespace {

// A three-level array [n0][n1][n2] over one contiguous block.
struct three_level {
    three_level(int n0, int n1, int n2)
        : data(static_cast<std::size_t>(n0) * n1 * n2),
          rows(static_cast<std::size_t>(n0) * n1), top(n0) {
        for (std::size_t r = 0; r < rows.size(); ++r) {
            rows[r] = data.data() + r * n2;
        }
        for (int a = 0; a < n0; ++a) top[a] = rows.data() + static_cast<std::size_t>(a) * n1;
    }
    std::vector<float> data;
    std::vector<float *> rows;
    std::vector<float **> top;
};

struct bench_size {
    int n;  // volume n^3
    int views;
    int n_u;
    int n_v;
};

fbp_params make_record(const bench_size &size) {
    fbp_params p{};
    p.src_radius = 500.0f;
    p.src_det_dist = 1000.0f;
    p.det_span_u = 0.5f;
    p.det_span_v = 260.0f;
    p.n_u = size.n_u;
    p.n_v = size.n_v;
    p.n_views = size.views;
    p.angle_step = 1;
    p.angle_offset = 0.25f;
    p.det_offset_u = 0.13f;
    p.det_offset_v = -0.21f;
    p.fov_radius = 110.0f;
    p.grid_size = size.n;
    p.pitch_z = 2.0f * 110.0f / size.n;
    p.nx = p.ny = p.nz = size.n;
    return p;
}

// The x planes the literal kernel computes: every g_slab_stride-th.
int g_slab_stride = 1;
std::atomic<std::int64_t> g_literal_voxels{0};  // voxels it computed in the last call

void literal_kernel_on_slabs(const fdk_angle::bp_setup &setup,
                             const fdk_angle::scratch_allocator &) {
    fdk_angle::sweep_volume(setup, [](const fdk_angle::bp_setup &s, std::int64_t begin,
                                      std::int64_t end) {
        std::int64_t voxels = 0;
        fdk_angle::for_each_voxel(s, begin, end, [&s, &voxels](int k, int j, int i) {
            if (k % g_slab_stride != 0) return;
            fdk_angle::backproject_voxel(s, k, j, i);
            ++voxels;
        });
        g_literal_voxels += voxels;
    });
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct timing {
    double seconds;  // median wall time
    double updates;  // voxel-view updates made in one run
    double rate() const { return updates / seconds; }
};

timing time_kernel(const fbp_params &p, fdk_angle::volume_kernel kernel, int repeats,
                   bool literal) {
    std::vector<double> seconds;
    double updates = 0.0;
    for (int r = 0; r < repeats; ++r) {
        g_literal_voxels = 0;
        const auto start = std::chrono::steady_clock::now();
        fdk_angle::reconstruct(p, kernel, fdk_angle::heap_allocator());
        const auto stop = std::chrono::steady_clock::now();
        seconds.push_back(std::chrono::duration<double>(stop - start).count());
        const double voxels = literal ? static_cast<double>(g_literal_voxels.load())
                                      : static_cast<double>(p.nx) * p.ny * p.nz;
        updates = voxels * p.n_views;
    }
    return {median(seconds), updates};
}

void print_row(const char *size, int threads, const char *path, const timing &fast,
               const timing &literal, const char *literal_on) {
    std::printf("%-12s %7d  %-6s %9.4f %10.3e", size, threads, path, fast.seconds,
                fast.rate());
    if (literal.updates > 0) {
        std::printf(" %10.3e %-10s %7.1f", literal.rate(), literal_on,
                    fast.rate() / literal.rate());
    }
    std::printf("\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char **argv) {
    bool all_targets = false;
    bool small_only = false;
    bool fast_only = false;
    bool check_slabs = false;
    int repeats = 5;
    for (int a = 1; a < argc; ++a) {
        if (std::strcmp(argv[a], "--targets") == 0) {
            all_targets = true;
        } else if (std::strcmp(argv[a], "--fast-only") == 0) {
            fast_only = true;
        } else if (std::strcmp(argv[a], "--small") == 0) {
            small_only = true;
        } else if (std::strcmp(argv[a], "--check-slabs") == 0) {
            check_slabs = true;
        } else if (std::strncmp(argv[a], "--repeats=", 10) == 0) {
            repeats = std::max(1, std::atoi(argv[a] + 10));
        } else {
            std::fprintf(stderr,
                         "usage: %s [--targets] [--small] [--fast-only] [--check-slabs] "
                         "[--repeats=N]\n",
                         argv[0]);
            return 2;
        }
    }

    const bench_size sizes[] = {{128, 180, 192, 128}, {256, 360, 384, 256}};
    const int all_threads = omp_get_max_threads();
    std::printf("fast kernel dispatches to %s; %d threads in the default team\n",
                fdk_angle::fast_kernel_target(), all_threads);
    std::printf("%-12s %7s  %-6s %9s %10s %10s %-10s %7s\n", "size", "threads", "path",
                "fast [s]", "upd/s", "literal", "on", "ratio");

    std::vector<std::int64_t> targets;
    if (all_targets) targets = hwy::SupportedAndGeneratedTargets();
    targets.insert(targets.begin(), 0);  // 0: the normal dispatch

    for (const bench_size &size : sizes) {
        if (small_only && size.n > 128) break;
        fbp_params p = make_record(size);
        three_level proj(p.n_u, p.n_v, p.n_views);
        three_level vol(p.nx, p.ny, p.nz);
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
        for (float &f : proj.data) f = sample(rng);
        p.proj = proj.top.data();
        p.vol = vol.top.data();

        char name[32];
        std::snprintf(name, sizeof name, "%d^3 x %d", size.n, size.views);
        for (const int threads : {1, all_threads}) {
            omp_set_num_threads(threads);
            timing literal{1.0, 0.0};
            const char *literal_on = size.n > 128 ? "1/16 slabs" : "whole";
            if (!fast_only) {
                g_slab_stride = size.n > 128 ? 16 : 1;
                literal = time_kernel(p, literal_kernel_on_slabs, 3, true);
            }
            // On the whole team only: a whole 256^3 run takes minutes even so.
            if (check_slabs && threads == all_threads) {
                g_slab_stride = 16;
                const timing slabs = time_kernel(p, literal_kernel_on_slabs, 3, true);
                g_slab_stride = 1;
                const timing whole = time_kernel(p, literal_kernel_on_slabs, 1, true);
                std::printf("literal kernel, %s, %d threads: whole %.3e upd/s, 1/16 slabs "
                            "%.3e upd/s\n",
                            name, threads, whole.rate(), slabs.rate());
            }
            // Every instruction set at the small size only: the scalar code
            // alone would take minutes at the larger one.
            for (const std::int64_t target : targets) {
                if (target != 0 && size.n > 128) break;
                hwy::SetSupportedTargetsForTest(target);
                const timing fast =
                    time_kernel(p, fdk_angle::backproject_volume_fast, repeats, false);
                print_row(name, threads, fdk_angle::fast_kernel_target(), fast, literal,
                          literal_on);
            }
            hwy::SetSupportedTargetsForTest(0);
        }
    }
    std::printf("ratio: of the rates per voxel-view update made (wall clock)\n");
    return 0;
}
