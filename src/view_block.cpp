#include "view_block.h"

#include <algorithm>
#include <cstring>

#include "kernel_tuning.h"

namespace fdk_angle {
namespace {

std::size_t round_up(std::size_t bytes, std::size_t multiple) {
    return (bytes + multiple - 1) / multiple * multiple;
}

// Samples of one view of the detector; below 2^62.
std::size_t detector_samples(const bp_setup &s) {
    return static_cast<std::size_t>(s.n_u) * static_cast<std::size_t>(s.n_v);
}

std::size_t image_floats(const bp_setup &s, int views) {
    return static_cast<std::size_t>(views) * detector_samples(s) + kImagePaddingFloats;
}

// Asks for the samples of views [first_view, first_view + views) of rows
// [row, row + count) of one detector column to be brought into the caches.
// The transposition reads a few cache lines of every projection row, one
// row after another a whole row apart; requested one tile of rows ahead,
// their reads overlap the copying of the tile before.  Whole calls on one
// thread ran 1.11 to 1.15 times as fast at 128^3 x 180 from 768 x 512 and
// 1.05 at 256^3 x 360 from 1024 x 768 (side by side); on eight threads the
// ratios scattered around 1 (0.96 to 1.03).  Two or four tiles ahead were
// no better.
void request_rows(float *const *column_rows, int row, int count, int first_view, int views) {
    for (int b = 0; b < count; ++b) {
        const std::uintptr_t first =
            reinterpret_cast<std::uintptr_t>(column_rows[row + b] + first_view);
        const std::uintptr_t last = first + static_cast<std::size_t>(views) * sizeof(float) - 1;
        for (std::uintptr_t line = first & ~(kCacheLineBytes - 1); line <= last;
             line += kCacheLineBytes) {
            __builtin_prefetch(reinterpret_cast<const void *>(line));
        }
    }
}

}  // namespace

std::size_t view_block_bytes(const bp_setup &s, int views, int threads) {
    return round_up(image_floats(s, views) * sizeof(float), kMaskStrideBytes) +
           kMaskStrideBytes * static_cast<std::size_t>(std::max(threads, 1));
}

view_block_plan plan_view_blocks(const bp_setup &s, int threads, std::size_t most_bytes,
                                 int most_views) {
    view_block_plan plan{0, 0, 0};
    if (s.n_u <= 0 || s.n_v <= 0 || s.n_views <= 0) return plan;
    // Everything but the views' samples, with room for the rounding of the
    // image to whole mask strides.
    const std::size_t fixed_bytes = view_block_bytes(s, 0, threads) + kMaskStrideBytes;
    if (fixed_bytes >= most_bytes) return plan;
    // Divided before any product is formed, so that nothing overflows.
    const std::size_t fitting = (most_bytes - fixed_bytes) / sizeof(float) / detector_samples(s);
    const int wanted = std::min({s.n_views, kMostViewsPerBlock, most_views});
    plan.views = static_cast<int>(
        std::min<std::size_t>(fitting, static_cast<std::size_t>(std::max(wanted, 0))));
    if (plan.views == 0) return plan;
    plan.image_floats = image_floats(s, plan.views);
    plan.bytes = view_block_bytes(s, plan.views, threads);
    return plan;
}

view_mask *view_masks(void *scratch, const view_block_plan &plan) {
    return reinterpret_cast<view_mask *>(
        static_cast<char *>(scratch) +
        round_up(plan.image_floats * sizeof(float), kMaskStrideBytes));
}

void transpose_columns(const bp_setup &s, int first_view, int views, int column_begin,
                       int column_end, float *image, view_mask &nonzero) {
    float ***const proj = s.params->proj;
    const std::size_t rows = static_cast<std::size_t>(s.n_v);
    const std::size_t view_stride = static_cast<std::size_t>(s.n_u) * rows;
    const float *tile_rows[kRowTile];
    for (int a = column_begin; a < column_end; ++a) {
        float *const *const column_rows = proj[a];
        float *const column = image + static_cast<std::size_t>(a) * rows;
        for (int tile = 0; tile < s.n_v; tile += kRowTile) {
            const int tile_size = std::min(kRowTile, s.n_v - tile);
            for (int b = 0; b < tile_size; ++b) {
                tile_rows[b] = column_rows[tile + b] + first_view;
            }
            request_rows(column_rows, tile + kRowTile, std::min(kRowTile, s.n_v - tile - kRowTile),
                         first_view, views);
            for (int l = 0; l < views; ++l) {
                float *const out = column + static_cast<std::size_t>(l) * view_stride + tile;
                // Every bit of the samples ORed together, but the signs.
                std::uint32_t bits = 0;
                for (int b = 0; b < tile_size; ++b) {
                    const float sample = tile_rows[b][l];
                    out[b] = sample;
                    std::uint32_t sample_word;
                    std::memcpy(&sample_word, &sample, sizeof sample_word);
                    bits |= sample_word;
                }
                if ((bits & 0x7fffffffu) != 0) nonzero[l / 64] |= std::uint64_t{1} << (l % 64);
            }
        }
    }
}

}  // namespace fdk_angle
