// Runs of bytes read from a file into one buffer, all in one call: a
// stack's rows of a few views, read by threads that would otherwise hand
// the interpreter's lock over once a view.
#include "reading.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace fdk_prep {

int32_t read_runs(int fd, int64_t offset, int64_t stride, int64_t run_bytes, int64_t count,
                  void *out) {
    auto *bytes = static_cast<char *>(out);
    for (int64_t run = 0; run < count; ++run) {
        int64_t done = 0;
        while (done < run_bytes) {
            const ssize_t got =
                pread(fd, bytes + run * run_bytes + done, static_cast<size_t>(run_bytes - done),
                      static_cast<off_t>(offset + run * stride + done));
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return -1;  // an error, or the file ends within the run
            done += got;
        }
    }
    return 0;
}

}  // namespace fdk_prep
