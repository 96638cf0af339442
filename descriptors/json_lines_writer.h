#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "descriptors/batching_writer.h"

namespace marrowfen {

// Where JSON objects go, one a line. A droppable object (a periodic reading)
// may be left out when the reader lags; a kept one (a change of state) is
// held until it can go.
class JsonLineSink {
  public:
    enum class Kind { kept, droppable };
    virtual ~JsonLineSink() = default;
    // object: one JSON object, "{...}", without a line end. Any thread; never
    // waits for the reader.
    virtual void writeObject(std::string object, Kind kind) = 0;
};

// JSON Lines for a descriptor that a controlling process chose and may stop
// reading. writeObject queues and returns; a writer thread of its own
// delivers the lines in order, no lock held across a write.
//
// While the reader does not read, droppable objects queue only up to a small
// bound and are then left out; kept ones queue up to a generous one, past
// which the oldest queued objects give way (the newest, a run's last, must
// reach a late reader). Objects left out are counted in the next one that
// reaches the reader, as "dropped":N before its closing brace.
//
// Direct writes: waking the writer thread costs more than the write itself,
// so while nothing is queued and the descriptor can never make a write wait
// (DescriptorOutput::neverWaits), writeObject writes the line itself with one
// non-blocking write, and queues it only when the descriptor took none of it
// (a pipe write of up to PIPE_BUF bytes is all or nothing). A flag under the
// lock gives the descriptor to one writer at a time, so lines keep their
// order.
//
// A descriptor that fails or whose reader went away (EPIPE, EBADF) makes
// every later object a no-op.
class JsonLinesWriter final : public JsonLineSink, public BatchingWriter {
  public:
    struct Limits {
        size_t droppable = 50;  // 5 s of readings ten a second
        size_t lines = 10000;
        size_t bytes = 4 * 1024 * 1024;
    };

    // fd stays owned by the caller and must outlive this object.
    explicit JsonLinesWriter(int fd) : JsonLinesWriter(fd, Limits{}) {}
    JsonLinesWriter(int fd, Limits limits);
    // Stops and joins the writer without waiting for the reader; what is
    // still queued is lost (call drainFor first to give it a chance).
    ~JsonLinesWriter() override;
    JsonLinesWriter(const JsonLinesWriter&) = delete;
    JsonLinesWriter& operator=(const JsonLinesWriter&) = delete;

    void writeObject(std::string object, Kind kind) override;

    // Objects left out so far, of either kind.
    uint64_t dropped() const;
    // The object as it reaches the reader when `dropped` went before it.
    static std::string withDropped(std::string object, uint64_t dropped);

  private:
    struct Entry {
        std::string object;
        uint64_t droppedBefore = 0;
        Kind kind = Kind::kept;
        // The end of a line a direct write began: goes as it is, and first.
        bool rest = false;
    };
    void queueLocked(Entry entry);
    // One write of line by the caller; false when it must be queued after all.
    bool writeDirect(Entry entry, const std::string& line);
    bool pendingLocked() const override;
    void takeBatchLocked(std::string& batch) override;
    void discardLocked() override;
    // The oldest queued object gives way; false when none may.
    bool dropFrontLocked();

    const Limits limits_;

    std::deque<Entry> queue_;      // mutex_
    size_t queuedBytes_ = 0;       // mutex_
    size_t queuedDroppable_ = 0;   // mutex_
    uint64_t droppedPending_ = 0;  // mutex_: left out since the last object queued
    uint64_t droppedTotal_ = 0;    // mutex_
    bool directWrite_ = false;  // mutex_: a caller is writing; the writer leaves the descriptor be
};

}  // namespace marrowfen
