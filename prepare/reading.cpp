// Runs of bytes read from a file into one buffer, all in one call: a
// stack's rows of a few views, read by threads that would otherwise hand
// the interpreter's lock over once a view.
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "fdk_angle_prepare.h"

extern "C" __attribute__((visibility("default"))) int32_t fdk_prep_read_runs(int32_t fd, int64_t offset,
                                                                              int64_t stride, int64_t run_bytes,
                                                                              int64_t count, void* out) {
  if (fd < 0 || offset < 0 || run_bytes < 0 || count < 0 || (count > 0 && out == nullptr)) {
    errno = EINVAL;
    return -1;
  }
  auto* bytes = static_cast<char*>(out);
  for (int64_t run = 0; run < count; ++run) {
    int64_t done = 0;
    while (done < run_bytes) {
      const ssize_t got = pread(fd, bytes + run * run_bytes + done, static_cast<size_t>(run_bytes - done),
                                static_cast<off_t>(offset + run * stride + done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return -1;  // an error, or the file ends within the run
      done += got;
    }
  }
  return 0;
}
