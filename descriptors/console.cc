/*
 * Blocking-style output helpers that repeat write until all bytes are out; the sinks ignore a
 * failure.
 */
#include "descriptors/console.h"

#include <unistd.h>
#include <cerrno>

namespace marrowfen {

bool writeFully(int fd, const void* data, size_t size) {
    auto* p = static_cast<const uint8_t*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Part of the data may already have been written. An interrupted call is retried
            // instead.
            return false;
        }
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

void FdLineSink::writeLine(std::string_view line) {
    writeFully(fd_, line.data(), line.size());
}

void FdByteSink::writeAll(const uint8_t* data, size_t size) {
    writeFully(fd_, data, size);
}

}  // namespace marrowfen
