#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "descriptors/batching_writer.h"
#include "descriptors/console.h"

namespace marrowfen {

// Status lines for a descriptor the reader may stop reading (stderr).
// writeLine queues and returns; a writer thread of its own delivers the lines
// in order. While the reader does not read, lines queue up to a bound; past
// it the oldest queued lines are dropped, so the newest (a run's last lines)
// survive. Once the writer gets through again it first writes a line in their
// place saying how many:
//   "[LOG] N lines dropped: standard error was not read"
// and goes on with the queue. A line longer than the whole byte bound is
// dropped (and counted) itself.
// A descriptor that is closed or whose reader went away (EPIPE, EBADF) makes
// every later line a no-op: a lost stderr must never hold up a recording.
class QueuedLineWriter final : public LineSink, public BatchingWriter {
  public:
    struct Limits {
        size_t lines = 1000;
        size_t bytes = 256 * 1024;
    };

    // fd stays owned by the caller and must outlive this object.
    explicit QueuedLineWriter(int fd) : QueuedLineWriter(fd, Limits{}) {}
    QueuedLineWriter(int fd, Limits limits);
    // Stops and joins the writer without waiting for the reader; lines still
    // queued are lost (call drainFor first to give them a chance).
    ~QueuedLineWriter() override;
    QueuedLineWriter(const QueuedLineWriter&) = delete;
    QueuedLineWriter& operator=(const QueuedLineWriter&) = delete;

    // Any thread; takes a lock held only to append the line.
    void writeLine(std::string_view line) override;
    // Wakes the writer; never waits for it.
    void flush() override;

    uint64_t droppedLines() const;
    static std::string droppedNote(uint64_t count);

  private:
    bool pendingLocked() const override;
    void takeBatchLocked(std::string& batch) override;
    void discardLocked() override;

    const Limits limits_;

    std::deque<std::string> queue_;  // mutex_
    size_t queuedBytes_ = 0;         // mutex_
    uint64_t droppedSinceNote_ = 0;  // mutex_: lines lost just before queue_.front()
    uint64_t droppedTotal_ = 0;      // mutex_
};

}  // namespace marrowfen
