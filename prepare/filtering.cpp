#include "filtering.h"

#include <cstdint>
#include <mutex>
#include <new>

#include "fdk_angle_prepare.h"

namespace fdk_prep {

AlignedFloats::~AlignedFloats() { fftwf_free(data_); }

int lanes_for(int size) {
  int lanes = kMaxLanes;
  while (lanes > kMinLanes && static_cast<std::size_t>(lanes) * size * sizeof(float) > kTransformBytes) lanes /= 2;
  return lanes;
}

bool AlignedFloats::reserve(std::size_t count) {
  if (count <= capacity_) return true;
  float* grown = static_cast<float*>(fftwf_malloc(count * sizeof(float)));
  if (grown == nullptr) return false;
  fftwf_free(data_);
  data_ = grown;
  capacity_ = count;
  return true;
}

namespace {

// FFTW's planner is not thread-safe (only executing a plan is).
std::mutex planner;

// `pairs` complex rows of `size`: from the lanes (element k of row p at
// k * pairs + p), whose strided reads the transform's first pass takes at
// no cost, to contiguous rows; then back in place.  (FFTW buffers the lanes
// for a transform that writes them, which took 60 % longer.)
fftwf_plan forward_plan(int size, int pairs, float* lanes, float* rows) {
  return fftwf_plan_many_dft(1, &size, pairs, reinterpret_cast<fftwf_complex*>(lanes), nullptr, pairs, 1,
                             reinterpret_cast<fftwf_complex*>(rows), nullptr, 1, size, FFTW_FORWARD,
                             FFTW_ESTIMATE);
}

fftwf_plan backward_plan(int size, int pairs, float* rows) {
  auto* data = reinterpret_cast<fftwf_complex*>(rows);
  return fftwf_plan_many_dft(1, &size, pairs, data, nullptr, 1, size, data, nullptr, 1, size, FFTW_BACKWARD,
                             FFTW_ESTIMATE);
}

void destroy(fdk_prep_filter* filter) {
  {
    std::lock_guard<std::mutex> lock(planner);
    if (filter->forward) fftwf_destroy_plan(filter->forward);
    if (filter->backward) fftwf_destroy_plan(filter->backward);
  }
  delete filter;
}

}  // namespace

void filter_lanes(const fdk_prep_filter& filter, const float* weighted, float* rows) {
  // An out-of-place complex transform leaves its input as it was.
  fftwf_execute_dft(filter.forward, reinterpret_cast<fftwf_complex*>(const_cast<float*>(weighted)),
                    reinterpret_cast<fftwf_complex*>(rows));
  const float* response = filter.response.data();
  const int64_t floats = int64_t{filter.size} * 2;
  for (int p = 0; p < filter.lanes / 2; ++p) {
    float* row = rows + p * floats;
    for (int64_t i = 0; i < floats; ++i) row[i] *= response[i];
  }
  fftwf_execute_dft(filter.backward, reinterpret_cast<fftwf_complex*>(rows), reinterpret_cast<fftwf_complex*>(rows));
}

}  // namespace fdk_prep

extern "C" {

__attribute__((visibility("default"))) fdk_prep_filter* fdk_prep_filter_create(int32_t n_u, int32_t size,
                                                                                const float* response) {
  if (n_u <= 0 || size < n_u || response == nullptr) return nullptr;
  auto* filter = new (std::nothrow) fdk_prep_filter;
  if (filter == nullptr) return nullptr;
  filter->n_u = n_u;
  filter->size = size;
  filter->lanes = fdk_prep::lanes_for(size);
  fdk_prep::AlignedFloats planning_lanes, planning_rows;
  const std::size_t floats = static_cast<std::size_t>(size) * filter->lanes;
  if (!filter->response.reserve(2 * static_cast<std::size_t>(size)) || !planning_lanes.reserve(floats) ||
      !planning_rows.reserve(floats)) {
    fdk_prep::destroy(filter);
    return nullptr;
  }
  for (int k = 0; k < size; ++k) filter->response.data()[2 * k] = filter->response.data()[2 * k + 1] = response[k];
  {
    // FFTW_ESTIMATE plans without touching the arrays, and always the same
    // plan for the same sizes.
    std::lock_guard<std::mutex> lock(fdk_prep::planner);
    const int pairs = filter->lanes / 2;
    filter->forward = fdk_prep::forward_plan(size, pairs, planning_lanes.data(), planning_rows.data());
    filter->backward = fdk_prep::backward_plan(size, pairs, planning_rows.data());
  }
  if (filter->forward == nullptr || filter->backward == nullptr) {
    fdk_prep::destroy(filter);
    return nullptr;
  }
  return filter;
}

__attribute__((visibility("default"))) void fdk_prep_filter_destroy(fdk_prep_filter* filter) {
  if (filter) fdk_prep::destroy(filter);
}

}  // extern "C"
