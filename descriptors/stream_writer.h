#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "descriptors/console.h"
#include "descriptors/descriptor_output.h"

namespace marrowfen {

// Audio lost because the reader lagged more than the buffer holds.
struct StreamDrop {
    uint64_t bytes = 0;
    uint64_t frames = 0;
    // Where the first of them would have been: frames the reader got before.
    uint64_t atFrame = 0;
};

// The live PCM stream for a descriptor whose reader may lag or leave (stdout).
// writeAll copies into a fixed ring and returns; a writer thread of its own
// drains the ring to the descriptor. When the reader lags past the ring, the
// oldest audio goes, in whole frames counted from the first byte ever
// written, so the reader's byte stream stays frame-aligned.
//
// Hand-off: the ring is allocated once; writeAll holds the lock for one or two
// memcpys and the bookkeeping, nothing else. The writer copies at most
// PIPE_BUF bytes out under the same lock and writes them with no lock held;
// it takes audio out of the ring only once the descriptor will accept it, so
// while the reader lags everything queued stays droppable. At most ring +
// PIPE_BUF bytes are held (and the rest of one frame, below).
//
// Direct writes: waking the writer thread costs more than the write itself,
// so while nothing is queued and the descriptor can never make a write wait
// (DescriptorOutput::neverWaits), writeAll writes the block itself with one
// non-blocking write and queues only what the descriptor did not take. A
// flag under the lock gives the descriptor to one writer at a time, so bytes
// keep their order; a failure met there is reported from the writer thread.
// If that write ends inside a frame, the rest of that frame is held apart and
// goes out first, never dropped, so the reader never gets half a frame.
class StreamWriter final : public ByteSink {
  public:
    struct Options {
        size_t capacityBytes = 64000;  // 2 s of 16 kHz mono s16; rounded down to whole frames
        size_t frameBytes = 2;
        // Drops are reported as soon as the writer sees them after a quiet
        // interval, then at most once per interval while the reader keeps
        // lagging, and whatever is left when it catches up.
        std::chrono::milliseconds dropReportInterval{5000};
        // Both run on the writer thread with no lock held; they must not
        // destroy this writer, and should hand anything slow (a stop) to
        // another thread. Whatever they touch must outlive the writer.
        std::function<void(StreamDrop)> onDropped;
        // Once, when the descriptor fails: EPIPE (the reader went away), EBADF,
        // or any other write error. Later writes are no-ops.
        std::function<void(int error)> onClosed;
        // False sends every block through the writer thread (to compare).
        bool directWrites = true;
    };

    // Writes made so far by the calling threads (direct) and by the writer
    // thread, successful or not.
    struct WriteCounts {
        uint64_t direct = 0;
        uint64_t writer = 0;
    };

    // fd stays owned by the caller and must outlive this object.
    StreamWriter(int fd, Options options);
    // Stops and joins the writer without waiting for the reader; queued audio
    // is lost (call drainFor first to give it a chance).
    ~StreamWriter() override;
    StreamWriter(const StreamWriter&) = delete;
    StreamWriter& operator=(const StreamWriter&) = delete;

    // Any thread; never waits for the descriptor and never allocates. It may
    // write to the descriptor itself (see above), never taking longer than
    // one non-blocking write, or one write to a regular file.
    void writeAll(const uint8_t* data, size_t size) override;
    // Waits up to `limit` for everything queued to reach the descriptor and
    // any drop to be reported. True when it did, or when the descriptor
    // failed (onClosed may still be running: a stop it starts may be the one
    // waiting here).
    bool drainFor(std::chrono::milliseconds limit);
    // Reports a pending drop at once (not at the next interval) and waits up
    // to limit for its report to have been made; the bytes dropped in all.
    uint64_t settle(std::chrono::milliseconds limit) override;

    uint64_t droppedBytes() const;
    bool closed() const;
    WriteCounts writeCounts() const;

  private:
    void run();
    bool idleLocked() const;
    bool queueEmptyLocked() const;
    void writeDirect(uint64_t start, const uint8_t* data, size_t size);
    void requeueLocked(uint64_t at, const uint8_t* data, size_t size);
    void noteDropLocked(uint64_t from, uint64_t count);
    void closeLocked();
    void copyIn(uint64_t at, const uint8_t* data, size_t size);
    void copyOut(uint64_t at, uint8_t* data, size_t size) const;

    DescriptorOutput descriptor_;
    const size_t frameBytes_;
    const size_t capacity_;
    const size_t chunk_;  // bytes the writer takes per write: whole frames, at most PIPE_BUF
    const std::chrono::milliseconds reportInterval_;
    const std::function<void(StreamDrop)> onDropped_;
    const std::function<void(int)> onClosed_;
    const bool direct_;  // directWrites, and the descriptor never waits

    mutable std::mutex mutex_;
    std::condition_variable workCv_;  // the writer waits here for audio or a stop
    std::condition_variable idleCv_;  // drainFor waits here for the writer to run dry
    // Stream positions count every byte ever given to writeAll; the ring holds
    // [outPos_, inPos_) at index position % capacity_.
    std::vector<uint8_t> ring_;   // mutex_ (contents); sized once
    uint64_t inPos_ = 0;          // mutex_
    uint64_t outPos_ = 0;         // mutex_
    uint64_t dropPending_ = 0;    // mutex_: dropped, not yet reported
    uint64_t dropAt_ = 0;         // mutex_: the reader's position of the first of them
    bool reportingDrop_ = false;  // mutex_: onDropped is running
    bool reportNow_ = false;      // mutex_: settle asked for the report
    uint64_t dropTotal_ = 0;      // mutex_
    bool inFlight_ = false;       // mutex_: the writer holds bytes not yet fully written
    bool directWrite_ = false;  // mutex_: a caller is writing; the writer leaves the descriptor be
    // The rest of a frame a direct write broke off: it goes out before the
    // ring (its positions lie before outPos_) and is never dropped.
    std::vector<uint8_t> carry_;  // mutex_; frameBytes_ long, sized once
    size_t carryLength_ = 0;      // mutex_
    bool closed_ = false;         // mutex_: the descriptor failed; audio is discarded
    bool closeToReport_ = false;  // mutex_: a direct write failed; the writer calls onClosed
    int closeError_ = 0;          // mutex_
    bool stopping_ = false;       // mutex_
    std::atomic<uint64_t> directWrites_{0};  // atomic; statistics only
    std::atomic<uint64_t> writerWrites_{0};  // atomic; statistics only

    std::thread writer_;  // last: starts once everything above exists
};

}  // namespace marrowfen
