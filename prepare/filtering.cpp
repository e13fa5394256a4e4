#include "filtering.h"

#include <mutex>
#include <new>

#include "fdk_angle_prepare.h"

namespace fdk_prep {

AlignedFloats::~AlignedFloats() { fftwf_free(data_); }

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

// kLanes / 2 complex rows of `size`, interleaved: element k of row j at
// k * kLanes / 2 + j, so that FFTW's vector code runs across the rows.
fftwf_plan plan(int size, float* planning_rows, int sign) {
  const int rows = kLanes / 2;
  auto* data = reinterpret_cast<fftwf_complex*>(planning_rows);
  return fftwf_plan_many_dft(1, &size, rows, data, nullptr, rows, 1, data, nullptr, rows, 1, sign,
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

void filter_lanes(const fdk_prep_filter& filter, float* spectrum) {
  auto* complex_rows = reinterpret_cast<fftwf_complex*>(spectrum);
  fftwf_execute_dft(filter.forward, complex_rows, complex_rows);
  const float* response = filter.response.data();
  for (int k = 0; k < filter.size; ++k) {
    float* frequency = spectrum + static_cast<std::size_t>(k) * kLanes;
    for (int lane = 0; lane < kLanes; ++lane) frequency[lane] *= response[k];
  }
  fftwf_execute_dft(filter.backward, complex_rows, complex_rows);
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
  fdk_prep::AlignedFloats planning_rows;
  if (!filter->response.reserve(static_cast<std::size_t>(size)) ||
      !planning_rows.reserve(static_cast<std::size_t>(size) * fdk_prep::kLanes)) {
    fdk_prep::destroy(filter);
    return nullptr;
  }
  for (int k = 0; k < size; ++k) filter->response.data()[k] = response[k];
  {
    // FFTW_ESTIMATE plans without touching the arrays, and always the same
    // plan for the same sizes.
    std::lock_guard<std::mutex> lock(fdk_prep::planner);
    filter->forward = fdk_prep::plan(size, planning_rows.data(), FFTW_FORWARD);
    filter->backward = fdk_prep::plan(size, planning_rows.data(), FFTW_BACKWARD);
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
