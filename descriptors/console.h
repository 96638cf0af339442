#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace marrowfen {

// Where status lines go. Each call carries one whole line, terminator included,
// and reaches the reader in one piece.
class LineSink {
  public:
    virtual ~LineSink() = default;
    virtual void writeLine(std::string_view line) = 0;
    // Lines the controlling process waits for are flushed at once; a sink that
    // writes straight to a descriptor has nothing to flush.
    virtual void flush() {}
};

// Where the live PCM stream goes: every byte of a chunk, in order, before the
// call returns.
class ByteSink {
  public:
    virtual ~ByteSink() = default;
    virtual void writeAll(const uint8_t* data, size_t size) = 0;
    // After the last write: reports any loss now rather than later, waiting
    // at most limit, and answers the bytes dropped in all.
    virtual uint64_t settle(std::chrono::milliseconds /*limit*/) { return 0; }
};

// Writes to a file descriptor with one write(2) per call where the kernel
// allows, retrying partial writes and EINTR. A failed write is given up
// silently: nobody is left to tell (stderr) or the reader has gone (stdout).
// These block while the reader does not read; QueuedLineWriter and
// StreamWriter are the ones that never do.
class FdLineSink final : public LineSink {
  public:
    explicit FdLineSink(int fd) : fd_(fd) {}
    void writeLine(std::string_view line) override;

  private:
    int fd_;
};

class FdByteSink final : public ByteSink {
  public:
    explicit FdByteSink(int fd) : fd_(fd) {}
    void writeAll(const uint8_t* data, size_t size) override;

  private:
    int fd_;
};

// Writes all of [data, data+size) to fd; false when the descriptor fails.
bool writeFully(int fd, const void* data, size_t size);

}  // namespace marrowfen
