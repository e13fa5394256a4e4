// Runs the fast and the literal backprojection kernels side by side on the
// same scan and prints median seconds, voxel-view updates per second and
// their ratio, for one thread and for the whole default team, on the
// dispatched instruction set and (with --targets) on every one the machine
// supports.
//
// The literal kernel is slow at the larger size, so it is timed on the first
// part of each thread's block only (--literal-fraction), and its rate is
// taken per voxel-view update actually made.
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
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
    int n;        // volume n^3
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

// Share of each thread's block that the sampled literal kernel computes.
double g_literal_fraction = 1.0;
std::int64_t g_literal_voxels = 0;  // voxels it computed in the last call

void literal_kernel_sampled(const fdk_angle::bp_setup &setup,
                            const fdk_angle::scratch_allocator &) {
    fdk_angle::sweep_volume(setup, [](const fdk_angle::bp_setup &s, std::int64_t begin,
                                      std::int64_t end) {
        const auto part = static_cast<std::int64_t>(
            std::ceil(static_cast<double>(end - begin) * g_literal_fraction));
        fdk_angle::backproject_block_reference(s, begin, begin + part);
#pragma omp atomic
        g_literal_voxels += part;
    });
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct timing {
    double seconds;      // median wall time
    double cpu_seconds;  // median processor time of the whole process
    double updates;      // voxel-view updates made in one run
    double rate() const { return updates / seconds; }
    double cpu_rate() const { return updates / cpu_seconds; }
};

double process_cpu_seconds() {
    timespec now;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

timing time_kernel(const fbp_params &p, fdk_angle::volume_kernel kernel,
                   int repeats, bool sampled) {
    std::vector<double> seconds;
    std::vector<double> cpu_seconds;
    double updates = 0.0;
    for (int r = 0; r < repeats; ++r) {
        g_literal_voxels = 0;
        const double cpu_start = process_cpu_seconds();
        const auto start = std::chrono::steady_clock::now();
        fdk_angle::reconstruct(p, kernel, fdk_angle::heap_allocator());
        const auto stop = std::chrono::steady_clock::now();
        cpu_seconds.push_back(process_cpu_seconds() - cpu_start);
        seconds.push_back(std::chrono::duration<double>(stop - start).count());
        const double voxels = sampled ? static_cast<double>(g_literal_voxels)
                                      : static_cast<double>(p.nx) * p.ny * p.nz;
        updates = voxels * p.n_views;
    }
    return {median(seconds), median(cpu_seconds), updates};
}

void print_row(const char *size, int threads, const char *path,
               const timing &fast, const timing &literal) {
    std::printf("%-14s %7d  %-6s %9.4f %10.3e %10.3e %11.4f %10.3e %10.3e %7.1f %7.1f\n",
                size, threads, path, fast.seconds, fast.rate(), fast.cpu_rate(),
                literal.seconds, literal.rate(), literal.cpu_rate(),
                fast.rate() / literal.rate(),
                fast.cpu_rate() / literal.cpu_rate());
}

}  // namespace

int main(int argc, char **argv) {
    bool all_targets = false;
    bool small_only = false;
    bool fast_only = false;  // for profiling
    int repeats = 5;
    for (int a = 1; a < argc; ++a) {
        if (std::strcmp(argv[a], "--targets") == 0) {
            all_targets = true;
        } else if (std::strcmp(argv[a], "--fast-only") == 0) {
            fast_only = true;
        } else if (std::strcmp(argv[a], "--small") == 0) {
            small_only = true;
        } else if (std::strncmp(argv[a], "--repeats=", 10) == 0) {
            repeats = std::max(1, std::atoi(argv[a] + 10));
        } else {
            std::fprintf(stderr,
                         "usage: %s [--targets] [--small] [--fast-only] [--repeats=N]\n",
                         argv[0]);
            return 2;
        }
    }

    const bench_size sizes[] = {{128, 180, 192, 128}, {256, 360, 384, 256}};
    const int all_threads = omp_get_max_threads();
    std::printf("fast kernel dispatches to %s; %d threads in the default team\n",
                fdk_angle::fast_kernel_target(), all_threads);
    std::printf("%-14s %7s  %-6s %9s %10s %10s %11s %10s %10s %7s %7s\n", "size",
                "threads", "path", "fast [s]", "upd/s", "upd/cpu-s",
                "literal [s]", "upd/s", "upd/cpu-s", "ratio", "cpu");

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
        // The literal kernel is timed on a part of each thread's block.
        g_literal_fraction = size.n > 128 ? 1.0 / 64 : 1.0 / 4;
        for (const int threads : {1, all_threads}) {
            omp_set_num_threads(threads);
            const timing literal =
                fast_only ? timing{1.0, 1.0, 0.0}
                          : time_kernel(p, literal_kernel_sampled, 3, true);
            // Every instruction set at the small size only: the scalar code
            // alone would take minutes at the larger one.
            for (const std::int64_t target : targets) {
                if (target != 0 && size.n > 128) break;
                hwy::SetSupportedTargetsForTest(target);
                const timing fast = time_kernel(
                    p, fdk_angle::backproject_volume_fast, repeats, false);
                print_row(name, threads, fdk_angle::fast_kernel_target(), fast,
                          literal);
            }
            hwy::SetSupportedTargetsForTest(0);
        }
    }
    std::printf("literal kernel timed on the first 1/4 (128^3) or 1/64 "
                "(256^3) of each thread's block, rates per update made;\n"
                "ratio: of wall-clock rates; cpu: of processor-time rates\n");
    return 0;
}
