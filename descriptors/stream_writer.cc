#include "descriptors/stream_writer.h"
#include "base/creation_failure.h"

#include <limits.h>
#include <algorithm>
#include <cstring>

namespace marrowfen {

namespace {
// Bounds the writer's sleeps; stops and new audio wake it at once anyway.
constexpr std::chrono::milliseconds kWriterNap{1000};
// With nothing to write or report the writer waits for a wake-up alone: a
// timed nap would cost a wake-up a second for nothing. The bound only keeps
// the wait finite.
constexpr std::chrono::hours kIdleWait{1};

size_t wholeFrames(size_t bytes, size_t frame) {
    return std::max(frame, bytes - bytes % frame);
}

uint64_t roundUp(uint64_t value, size_t frame) {
    return (value + frame - 1) / frame * frame;
}
}  // namespace

StreamWriter::StreamWriter(int fd, Options options)
    : descriptor_(fd),
      frameBytes_(std::max<size_t>(1, options.frameBytes)),
      capacity_(wholeFrames(options.capacityBytes, frameBytes_)),
      chunk_(wholeFrames(PIPE_BUF, frameBytes_)),
      reportInterval_(options.dropReportInterval),
      onDropped_(std::move(options.onDropped)),
      onClosed_(std::move(options.onClosed)),
      direct_(options.directWrites && descriptor_.neverWaits()),
      ring_(capacity_),
      carry_(frameBytes_) {
    writer_ = startThread("standard output writer", [this] { run(); });
}

StreamWriter::~StreamWriter() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    workCv_.notify_all();
    idleCv_.notify_all();
    descriptor_.wake();
    writer_.join();
}

void StreamWriter::copyIn(uint64_t at, const uint8_t* data, size_t size) {
    const size_t index = at % capacity_;
    const size_t first = std::min(size, capacity_ - index);
    std::memcpy(ring_.data() + index, data, first);
    std::memcpy(ring_.data(), data + first, size - first);
}

void StreamWriter::copyOut(uint64_t at, uint8_t* data, size_t size) const {
    const size_t index = at % capacity_;
    const size_t first = std::min(size, capacity_ - index);
    std::memcpy(data, ring_.data() + index, first);
    std::memcpy(data + first, ring_.data(), size - first);
}

void StreamWriter::writeAll(const uint8_t* data, size_t size) {
    if (size == 0) return;
    uint64_t directFrom = 0;
    bool direct = false;
    {
        std::lock_guard lock(mutex_);
        if (closed_ || stopping_) return;
        if (direct_ && queueEmptyLocked() && dropPending_ == 0) {
            // Taken out at once, as the writer thread does with its chunk: a
            // writeAll from another thread meanwhile queues behind them.
            direct = directWrite_ = true;
            directFrom = inPos_;
            inPos_ += size;
            outPos_ = inPos_;
        } else {
            const uint64_t end = inPos_ + size;
            uint64_t keepFrom = outPos_;
            if (end - outPos_ > capacity_) {
                // Drop whole frames from the oldest byte on, so the reader loses
                // frames and never half of one.
                const uint64_t excess = end - outPos_ - capacity_;
                keepFrom = outPos_ + roundUp(excess, frameBytes_);
            }
            const uint64_t from = std::max(inPos_, keepFrom);
            // Anything older than `from` that is still in the ring stays put;
            // only the part of the new data the ring keeps is copied.
            const size_t skip = static_cast<size_t>(from - inPos_);
            copyIn(from, data + skip, size - skip);
            noteDropLocked(outPos_, keepFrom - outPos_);
            outPos_ = keepFrom;
            inPos_ = end;
        }
    }
    if (direct) {
        writeDirect(directFrom, data, size);
    } else {
        workCv_.notify_one();
    }
}

// [data, data + size) is stream position `start` on; runs with directWrite_
// set by this thread, so nobody else writes to the descriptor meanwhile.
void StreamWriter::writeDirect(uint64_t start, const uint8_t* data, size_t size) {
    const DescriptorOutput::Outcome outcome = descriptor_.tryWrite(data, size);
    directWrites_.fetch_add(1, std::memory_order_relaxed);
    bool work = false;
    bool idle = false;
    {
        std::lock_guard lock(mutex_);
        directWrite_ = false;
        if (outcome.status == DescriptorOutput::Status::closed ||
            outcome.status == DescriptorOutput::Status::failed) {
            closeLocked();
            // onClosed may start a stop; the audio thread must not run it.
            closeToReport_ = true;
            closeError_ = outcome.error;
            work = idle = true;
        } else {
            const uint64_t end = start + size;
            const uint64_t sent = start + outcome.written;
            if (sent < end) {
                // The reader may hold the head of a frame: its rest goes first.
                const uint64_t boundary = std::min(end, roundUp(sent, frameBytes_));
                carryLength_ = static_cast<size_t>(boundary - sent);
                std::memcpy(carry_.data(), data + (sent - start), carryLength_);
                requeueLocked(boundary, data + (boundary - start),
                              static_cast<size_t>(end - boundary));
            }
            work = !queueEmptyLocked();
            idle = idleLocked();
        }
    }
    if (work) workCv_.notify_one();
    if (idle) idleCv_.notify_all();
}

// Puts [at, at + size) back in front of what is queued, which starts at
// at + size; past the ring's room the oldest whole frames of it go.
void StreamWriter::requeueLocked(uint64_t at, const uint8_t* data, size_t size) {
    const uint64_t end = at + size;
    const uint64_t room = capacity_ - (inPos_ - outPos_);
    uint64_t keepFrom = at;
    if (size > room) keepFrom = std::min(end, at + roundUp(size - room, frameBytes_));
    copyIn(keepFrom, data + (keepFrom - at), static_cast<size_t>(end - keepFrom));
    noteDropLocked(at, keepFrom - at);
    outPos_ = keepFrom;
}

// count bytes from stream position `from` on are dropped: where that is in
// what the reader gets is fixed by the bytes dropped before them.
void StreamWriter::noteDropLocked(uint64_t from, uint64_t count) {
    if (count == 0) return;
    if (dropPending_ == 0) dropAt_ = from - dropTotal_;
    dropPending_ += count;
    dropTotal_ += count;
}

void StreamWriter::closeLocked() {
    closed_ = true;
    outPos_ = inPos_;
    dropPending_ = 0;
    carryLength_ = 0;
}

bool StreamWriter::queueEmptyLocked() const {
    return inPos_ == outPos_ && carryLength_ == 0 && !inFlight_ && !directWrite_;
}

bool StreamWriter::idleLocked() const {
    return closed_ || (queueEmptyLocked() && dropPending_ == 0 && !reportingDrop_);
}

uint64_t StreamWriter::settle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    reportNow_ = true;
    workCv_.notify_all();
    idleCv_.wait_for(lock, limit, [this] {
        return closed_ || stopping_ || (dropPending_ == 0 && !reportingDrop_);
    });
    return dropTotal_;
}

bool StreamWriter::drainFor(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return idleCv_.wait_for(lock, limit, [this] { return idleLocked() || stopping_; }) &&
           idleLocked();
}

uint64_t StreamWriter::droppedBytes() const {
    std::lock_guard lock(mutex_);
    return dropTotal_;
}

bool StreamWriter::closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

StreamWriter::WriteCounts StreamWriter::writeCounts() const {
    return {directWrites_.load(std::memory_order_relaxed),
            writerWrites_.load(std::memory_order_relaxed)};
}

void StreamWriter::run() {
    std::vector<uint8_t> scratch(chunk_);  // writer thread only
    size_t length = 0;
    size_t sent = 0;
    auto lastReport = std::chrono::steady_clock::now();
    for (;;) {
        if (sent == length) {
            StreamDrop drop;
            bool reportClose = false;
            int closeError = 0;
            {
                std::unique_lock lock(mutex_);
                inFlight_ = false;
                length = sent = 0;
                for (;;) {
                    // Before the stop check: a failure is reported exactly once.
                    if (closeToReport_) {
                        closeToReport_ = false;
                        reportClose = true;
                        closeError = closeError_;
                        break;
                    }
                    if (stopping_) return;
                    const bool due =
                        inPos_ == outPos_ || reportNow_ ||
                        std::chrono::steady_clock::now() - lastReport >= reportInterval_;
                    if (dropPending_ > 0 && due) {
                        drop.bytes = dropPending_;
                        drop.frames = dropPending_ / frameBytes_;
                        drop.atFrame = dropAt_ / frameBytes_;
                        dropPending_ = 0;
                        reportingDrop_ = true;
                        break;
                    }
                    if (!closed_ && !directWrite_ && (carryLength_ > 0 || inPos_ != outPos_)) {
                        break;
                    }
                    idleCv_.notify_all();
                    // A drop note that is not due yet needs the clock.
                    if (dropPending_ > 0) {
                        workCv_.wait_for(lock, kWriterNap);
                    } else {
                        workCv_.wait_for(lock, kIdleWait);
                    }
                }
            }
            if (reportClose) {
                if (onClosed_) onClosed_(closeError);
                continue;
            }
            if (drop.bytes > 0) {
                lastReport = std::chrono::steady_clock::now();
                if (onDropped_) onDropped_(drop);
                {
                    std::lock_guard lock(mutex_);
                    reportingDrop_ = false;
                }
                idleCv_.notify_all();
                continue;
            }
            // Audio leaves the ring only when the descriptor takes it, so a
            // lagging reader loses the oldest audio, not the newest.
            if (!descriptor_.waitWritable(kWriterNap)) continue;
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            if (closed_ || directWrite_) continue;
            length = carryLength_;
            std::memcpy(scratch.data(), carry_.data(), carryLength_);
            carryLength_ = 0;
            const size_t take =
                static_cast<size_t>(std::min<uint64_t>(inPos_ - outPos_, chunk_ - length));
            copyOut(outPos_, scratch.data() + length, take);
            outPos_ += take;
            length += take;
            inFlight_ = length > 0;
            if (length == 0) continue;
        }
        const DescriptorOutput::Outcome outcome =
            descriptor_.writeSome(scratch.data() + sent, length - sent, kWriterNap);
        writerWrites_.fetch_add(1, std::memory_order_relaxed);
        switch (outcome.status) {
            case DescriptorOutput::Status::wrote:
                sent += outcome.written;
                break;
            case DescriptorOutput::Status::waiting: {
                std::lock_guard lock(mutex_);
                if (stopping_) return;
                break;
            }
            case DescriptorOutput::Status::closed:
            case DescriptorOutput::Status::failed: {
                {
                    std::lock_guard lock(mutex_);
                    closeLocked();
                    length = sent = 0;
                    inFlight_ = false;
                }
                idleCv_.notify_all();
                if (onClosed_) onClosed_(outcome.error);
                break;
            }
        }
    }
}

}  // namespace marrowfen
