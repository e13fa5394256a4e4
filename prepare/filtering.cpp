#include "filtering.h"

#include <cstdint>
#include <mutex>
#include <new>

#include "fdk_angle_prepare.h"

namespace fdk_prep {

namespace {

// FFTW's planner is not thread-safe (only executing a plan is).
std::mutex planner;

// `pairs` complex rows of `size`: from the lanes (element k of row p at
// k * pairs + p), whose strided reads the transform's first pass takes at
// no cost, to contiguous rows; then back in place.  (FFTW buffers the lanes
// for a transform that writes them, which took 60 % longer.)
fftwf_plan forward_plan(int size, int pairs, float *lanes, float *rows) {
    return fftwf_plan_many_dft(1, &size, pairs, reinterpret_cast<fftwf_complex *>(lanes), nullptr,
                               pairs, 1, reinterpret_cast<fftwf_complex *>(rows), nullptr, 1, size,
                               FFTW_FORWARD, FFTW_ESTIMATE);
}

fftwf_plan backward_plan(int size, int pairs, float *rows) {
    auto *data = reinterpret_cast<fftwf_complex *>(rows);
    return fftwf_plan_many_dft(1, &size, pairs, data, nullptr, 1, size, data, nullptr, 1, size,
                               FFTW_BACKWARD, FFTW_ESTIMATE);
}

}  // namespace

void destroy_filter(fdk_prep_filter *filter) {
    {
        std::lock_guard<std::mutex> lock(planner);
        if (filter->forward) fftwf_destroy_plan(filter->forward);
        if (filter->backward) fftwf_destroy_plan(filter->backward);
    }
    delete filter;
}

void filter_lanes(const fdk_prep_filter &filter, const float *weighted, float *rows) {
    // An out-of-place complex transform leaves its input as it was.
    fftwf_execute_dft(filter.forward,
                      reinterpret_cast<fftwf_complex *>(const_cast<float *>(weighted)),
                      reinterpret_cast<fftwf_complex *>(rows));
    const float *response = filter.response.data();
    const int64_t floats = int64_t{filter.size} * 2;
    for (int p = 0; p < filter.lanes / 2; ++p) {
        float *row = rows + p * floats;
        for (int64_t i = 0; i < floats; ++i) row[i] *= response[i];
    }
    fftwf_execute_dft(filter.backward, reinterpret_cast<fftwf_complex *>(rows),
                      reinterpret_cast<fftwf_complex *>(rows));
}

fdk_prep_filter *create_filter(int n_u, int size, const float *response) {
    if (n_u <= 0 || size < n_u || response == nullptr) return nullptr;
    auto *filter = new (std::nothrow) fdk_prep_filter;
    if (filter == nullptr) return nullptr;
    filter->n_u = n_u;
    filter->size = size;
    filter->lanes = lanes_for(size);
    AlignedFloats planning_lanes, planning_rows;
    const std::size_t floats = static_cast<std::size_t>(size) * filter->lanes;
    if (!filter->response.reserve(2 * static_cast<std::size_t>(size)) ||
        !planning_lanes.reserve(floats) || !planning_rows.reserve(floats)) {
        destroy_filter(filter);
        return nullptr;
    }
    for (int k = 0; k < size; ++k)
        filter->response.data()[2 * k] = filter->response.data()[2 * k + 1] = response[k];
    {
        // FFTW_ESTIMATE plans without touching the arrays, and always the same
        // plan for the same sizes.
        std::lock_guard<std::mutex> lock(planner);
        const int pairs = filter->lanes / 2;
        filter->forward = forward_plan(size, pairs, planning_lanes.data(), planning_rows.data());
        filter->backward = backward_plan(size, pairs, planning_rows.data());
    }
    if (filter->forward == nullptr || filter->backward == nullptr) {
        destroy_filter(filter);
        return nullptr;
    }
    return filter;
}

}  // namespace fdk_prep
