// Example host: simulates a cone-beam scan of a uniform ball, prepares the
// projections for backprojection (FDK weights and the equal-angle ramp
// filter), reconstructs the volume with fbp and reports what it found.
//
//   ball_scan [views]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "interface_fdk_angle.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

struct ball {
    double x, y, z, radius, attenuation;
};

// A flat float array of n0 x n1 x n2 reached through the three-level
// pointer structure that fbp_params describes.
class pointer_array {
public:
    pointer_array(int n0, int n1, int n2)
        : n1_(n1), n2_(n2), data_(std::size_t(n0) * n1 * n2), rows_(std::size_t(n0) * n1), top_(n0) {
        for (std::size_t r = 0; r < rows_.size(); ++r) rows_[r] = data_.data() + r * n2;
        for (int a = 0; a < n0; ++a) top_[a] = rows_.data() + std::size_t(a) * n1;
    }
    float ***pointers() { return top_.data(); }
    float &at(int a, int b, int c) { return data_[(std::size_t(a) * n1_ + b) * n2_ + c]; }

private:
    int n1_, n2_;
    std::vector<float> data_;
    std::vector<float *> rows_;
    std::vector<float **> top_;
};

// Length of the ray from the source of view angle `theta` through detector
// fan angle `gamma` and detector height `height` inside the ball.
double chord(const fbp_params &p, double theta, double gamma, double height, const ball &b) {
    const double c = std::cos(theta), s = std::sin(theta);
    // Direction: along the central ray (toward the axis), sideways along the
    // column direction (sin, -cos), and up to the flat detector row height.
    double d[3] = {-c + std::tan(gamma) * s, -s - std::tan(gamma) * c, height / p.src_det_dist};
    const double norm = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    for (double &component : d) component /= norm;
    const double w[3] = {p.src_radius * c - b.x, p.src_radius * s - b.y, -b.z};
    const double along = w[0] * d[0] + w[1] * d[1] + w[2] * d[2];
    const double off_axis2 = w[0] * w[0] + w[1] * w[1] + w[2] * w[2] - along * along;
    const double half2 = b.radius * b.radius - off_axis2;
    return half2 > 0.0 ? 2.0 * std::sqrt(half2) : 0.0;
}

// FDK preparation of one detector: pre-weight, ramp-filter each row along
// the fan angle, post-weight, and negate (fbp scales by a negative factor).
void prepare(const fbp_params &p, pointer_array &proj) {
    const double alpha = p.det_span_u / p.n_u;
    const double pitch_v = p.det_span_v / p.n_v;
    const double centre_u = p.det_offset_u + (p.n_u - 1) * 0.5;
    const double centre_v = p.det_offset_v + (p.n_v - 1) * 0.5;
    // Equal-angle ramp kernel: 1/(4 alpha^2) at 0, zero at even offsets,
    // -1/(pi^2 sin^2(n alpha)) at odd ones.
    std::vector<double> kernel(2 * p.n_u - 1, 0.0);
    for (int n = -(p.n_u - 1); n < p.n_u; ++n) {
        double k = 0.0;
        if (n == 0) k = 1.0 / (4.0 * alpha * alpha);
        else if (n % 2 != 0) k = -1.0 / (kPi * kPi * std::pow(std::sin(n * alpha), 2));
        kernel[n + p.n_u - 1] = k;
    }
    std::vector<double> row(p.n_u), filtered(p.n_u);
    for (int l = 0; l < p.n_views; ++l) {
        for (int b = 0; b < p.n_v; ++b) {
            const double kappa = (b - centre_v) * pitch_v / p.src_det_dist;
            for (int a = 0; a < p.n_u; ++a) {
                const double t = std::tan((a - centre_u) * alpha);
                row[a] = proj.at(a, b, l) / std::sqrt(1.0 + t * t + kappa * kappa);
            }
            for (int a = 0; a < p.n_u; ++a) {
                double sum = 0.0;
                for (int m = 0; m < p.n_u; ++m) sum += row[m] * kernel[a - m + p.n_u - 1];
                filtered[a] = alpha * sum;
            }
            for (int a = 0; a < p.n_u; ++a) {
                const double cos_gamma = std::cos((a - centre_u) * alpha);
                proj.at(a, b, l) = static_cast<float>(
                    -filtered[a] * (1.0 + kappa * kappa * cos_gamma * cos_gamma));
            }
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    const int views = argc > 1 ? std::atoi(argv[1]) : 180;
    if (views <= 0) {
        std::fprintf(stderr, "usage: ball_scan [views > 0]\n");
        return 2;
    }
    fbp_params p{};
    p.src_radius = 100.0f;
    p.src_det_dist = 200.0f;
    p.det_span_u = 0.7f;  // radians: covers a field of radius 34
    p.det_span_v = 120.0f;
    p.n_u = 160;
    p.n_v = 96;
    p.angle_step = 1;
    p.n_views = views;
    p.fov_radius = 30.0f;
    p.grid_size = 64;
    p.pitch_z = 2.0f * p.fov_radius / p.grid_size;
    p.nx = p.ny = p.nz = 64;
    const ball truth{3.0, -2.0, 1.5, 15.0, 0.02};

    std::printf("Scanning a ball of radius %.1f at (%.1f, %.1f, %.1f), attenuation %.3f:\n"
                "  %d views, detector %d x %d, volume %d^3\n",
                truth.radius, truth.x, truth.y, truth.z, truth.attenuation, views, p.n_u, p.n_v,
                p.nx);
    pointer_array proj(p.n_u, p.n_v, p.n_views);
    const double increment = 6.28318530717958 / p.n_views;
    for (int l = 0; l < p.n_views; ++l)
        for (int a = 0; a < p.n_u; ++a)
            for (int b = 0; b < p.n_v; ++b) {
                const double gamma = (a - (p.n_u - 1) * 0.5) * p.det_span_u / p.n_u;
                const double height = (b - (p.n_v - 1) * 0.5) * p.det_span_v / p.n_v;
                proj.at(a, b, l) = static_cast<float>(
                    truth.attenuation * chord(p, l * increment, gamma, height, truth));
            }
    prepare(p, proj);

    pointer_array vol(p.nx, p.ny, p.nz);
    p.proj = proj.pointers();
    p.vol = vol.pointers();
    const auto start = std::chrono::steady_clock::now();
    fbp(&p);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // What the volume shows: the voxels above half the attenuation, their
    // centroid and equivalent radius, and the mean inside and outside.
    const double pitch = 2.0 * p.fov_radius / p.grid_size;
    double count = 0, cx = 0, cy = 0, cz = 0, inside = 0, outside = 0;
    int n_inside = 0, n_outside = 0;
    for (int k = 0; k < p.nx; ++k)
        for (int j = 0; j < p.ny; ++j)
            for (int i = 0; i < p.nz; ++i) {
                const double x = (k - (p.nx - 1) * 0.5) * pitch;
                const double y = (j - (p.ny - 1) * 0.5) * pitch;
                const double z = (i - (p.nz - 1) * 0.5) * p.pitch_z;
                const double value = vol.at(k, j, i);
                if (value > 0.5 * truth.attenuation) {
                    count += 1;
                    cx += x; cy += y; cz += z;
                }
                const double r = std::sqrt(std::pow(x - truth.x, 2) + std::pow(y - truth.y, 2) +
                                           std::pow(z - truth.z, 2));
                if (r < 0.8 * truth.radius) { inside += value; ++n_inside; }
                if (r > 1.2 * truth.radius && std::hypot(x, y) < 0.8 * p.fov_radius) {
                    outside += value; ++n_outside;
                }
            }
    const double voxel_volume = pitch * pitch * p.pitch_z;
    std::printf("Backprojection: %.3f s, %.3g voxel-view updates/s\n", seconds,
                double(p.nx) * p.ny * p.nz * p.n_views / seconds);
    std::printf("Found a ball of radius %.2f at (%.2f, %.2f, %.2f)\n",
                std::cbrt(3.0 * count * voxel_volume / (4.0 * kPi)), cx / count, cy / count,
                cz / count);
    std::printf("Mean attenuation inside %.5f (truth %.5f), outside %.5f (truth 0)\n",
                inside / n_inside, truth.attenuation, outside / n_outside);
    return 0;
}
