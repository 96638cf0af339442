/*
 * Passes a byte stream from callers to a descriptor through a fixed ring, so that a slow reader
 * costs old audio and not the caller's time. inPos_ and outPos_ are stream positions that only
 * grow; their difference is what the ring holds, and their remainder by capacity_ is the place in
 * it. writeAll advances both under the mutex, and the writer thread copies a chunk out under the
 * same mutex, then writes it with the mutex free. Drops are added up and reported from the writer
 * thread, as is the closing of the descriptor.
 */
#include "platform/stream_writer.h"

#include <limits.h>
#include <algorithm>
#include <cstring>

namespace marrowfen {

namespace {
// Bounds the writer's sleeps; stops and new audio wake it at once anyway.
constexpr std::chrono::milliseconds kWriterNap{1000};

// Rounds down to whole frames but never below one: 9 bytes with 2-byte frames give 8, and 3 bytes
// with 4-byte frames give 4.
size_t wholeFrames(size_t bytes, size_t frame) {
    return std::max(frame, bytes - bytes % frame);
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
      ring_(capacity_) {
    // Started in the body, when the ring and the other initialised members that run() uses are
    // ready.
    writer_ = std::thread([this] { run(); });
}

StreamWriter::~StreamWriter() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    workCv_.notify_all();
    idleCv_.notify_all();
    // Notifying the condition variables does not reach a writer that is waiting on the descriptor.
    // Audio still in the ring is given up, not flushed.
    descriptor_.wake();
    writer_.join();
}

// Needs size to be at most capacity_. With capacity 8, 4 bytes at position 14 start at index 6:
// two go there and two wrap to index 0.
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
    {
        std::lock_guard lock(mutex_);
        if (closed_ || stopping_) return;
        const uint64_t end = inPos_ + size;
        uint64_t keepFrom = outPos_;
        if (end - outPos_ > capacity_) {
            // Drop whole frames from the oldest byte on, so the reader loses
            // frames and never half of one.
            const uint64_t excess = end - outPos_ - capacity_;
            // With capacity 8 and 2-byte frames, 13 bytes into an empty ring at position 0 exceed
            // it by 5, rounded up to 6. Positions 6 to 12 are kept, so skip is 6 and 7 bytes are
            // copied.
            keepFrom = outPos_ + (excess + frameBytes_ - 1) / frameBytes_ * frameBytes_;
        }
        const uint64_t from = std::max(inPos_, keepFrom);
        // Anything older than `from` that is still in the ring stays put; only
        // the part of the new data the ring keeps is copied.
        const size_t skip = static_cast<size_t>(from - inPos_);
        copyIn(from, data + skip, size - skip);
        dropPending_ += keepFrom - outPos_;
        dropTotal_ += keepFrom - outPos_;
        outPos_ = keepFrom;
        inPos_ = end;
    }
    workCv_.notify_one();
}

bool StreamWriter::idleLocked() const {
    // inFlight_ covers bytes that have left the ring but are not fully written. A closed
    // descriptor counts as idle, since nothing more can be delivered.
    return closed_ || (inPos_ == outPos_ && !inFlight_ && dropPending_ == 0);
}

bool StreamWriter::drainFor(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // A stop also ends the wait, so idleness is checked again to tell the two apart.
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

void StreamWriter::run() {
    std::vector<uint8_t> scratch(chunk_);  // writer thread only
    size_t length = 0;
    size_t sent = 0;
    auto lastReport = std::chrono::steady_clock::now();
    for (;;) {
        if (sent == length) {
            StreamDrop drop;
            {
                std::unique_lock lock(mutex_);
                inFlight_ = false;
                length = sent = 0;
                for (;;) {
                    if (stopping_) return;
                    // While audio is queued, reports keep to the interval; once the ring is empty
                    // a pending drop is reported at once, so drainFor need not wait the interval
                    // out.
                    const bool due =
                        inPos_ == outPos_ ||
                        std::chrono::steady_clock::now() - lastReport >= reportInterval_;
                    if (dropPending_ > 0 && due) {
                        drop.bytes = dropPending_;
                        drop.frames = dropPending_ / frameBytes_;
                        dropPending_ = 0;
                        break;
                    }
                    if (!closed_ && inPos_ != outPos_) break;
                    idleCv_.notify_all();
                    workCv_.wait_for(lock, kWriterNap);
                }
            }
            if (drop.bytes > 0) {
                lastReport = std::chrono::steady_clock::now();
                // Called with the mutex free, so the callback may query this writer or write to
                // it.
                if (onDropped_) onDropped_(drop);
                idleCv_.notify_all();
                continue;
            }
            // Audio leaves the ring only when the descriptor takes it, so a
            // lagging reader loses the oldest audio, not the newest.
            if (!descriptor_.waitWritable(kWriterNap)) continue;
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            if (closed_) continue;
            // Measured only now, because writeAll may have moved both positions while the
            // descriptor was awaited.
            length = static_cast<size_t>(std::min<uint64_t>(inPos_ - outPos_, chunk_));
            copyOut(outPos_, scratch.data(), length);
            // Frees these ring bytes for writeAll to overwrite; scratch holds the only copy from
            // here on.
            outPos_ += length;
            inFlight_ = length > 0;
            if (length == 0) continue;
        }
        const DescriptorOutput::Outcome outcome =
            descriptor_.writeSome(scratch.data() + sent, length - sent, kWriterNap);
        switch (outcome.status) {
            case DescriptorOutput::Status::wrote:
                // After a partial write the loop sends the rest of scratch before it takes more
                // from the ring.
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
                    closed_ = true;
                    // Emptying the ring makes the writer idle, and with closed_ set writeAll adds
                    // nothing more. The loop therefore never reaches writeSome again, and
                    // onClosed_ runs at most once.
                    outPos_ = inPos_;
                    dropPending_ = 0;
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
