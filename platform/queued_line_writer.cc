#include "platform/queued_line_writer.h"
#include "platform/creation_failure.h"

#include <limits.h>

namespace marrowfen {

namespace {
// Bounds the writer's sleeps; stops and new lines wake it at once anyway.
constexpr std::chrono::milliseconds kWriterNap{1000};
// Idle, the writer waits for a line or a stop to wake it: a timed nap would
// cost a wake-up a second for nothing. The bound only keeps the wait finite.
constexpr std::chrono::hours kIdleWait{1};
}  // namespace

QueuedLineWriter::QueuedLineWriter(int fd, Limits limits) : descriptor_(fd), limits_(limits) {
    writer_ = startThread("standard error writer", [this] { run(); });
}

QueuedLineWriter::~QueuedLineWriter() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    workCv_.notify_all();
    idleCv_.notify_all();
    descriptor_.wake();
    writer_.join();
}

std::string QueuedLineWriter::droppedNote(uint64_t count) {
    return "[LOG] " + std::to_string(count) + (count == 1 ? " line" : " lines") +
           " dropped: standard error was not read\n";
}

void QueuedLineWriter::writeLine(std::string_view line) {
    if (line.empty()) return;
    {
        std::lock_guard lock(mutex_);
        if (gone_ || stopping_) return;
        if (line.size() > limits_.bytes || limits_.lines == 0) {
            ++droppedSinceNote_;
            ++droppedTotal_;
        } else {
            // The oldest queued lines make room: the last lines of a run (the
            // stop, the totals) are the ones a late reader must still get.
            while (queue_.size() >= limits_.lines || queuedBytes_ + line.size() > limits_.bytes) {
                queuedBytes_ -= queue_.front().size();
                queue_.pop_front();
                ++droppedSinceNote_;
                ++droppedTotal_;
            }
            queuedBytes_ += line.size();
            queue_.emplace_back(line);
        }
    }
    // A dropped line wakes the writer too: its note is work.
    workCv_.notify_one();
}

void QueuedLineWriter::flush() {
    workCv_.notify_one();
}

bool QueuedLineWriter::idleLocked() const {
    return gone_ || (queue_.empty() && !inFlight_ && droppedSinceNote_ == 0);
}

bool QueuedLineWriter::drainFor(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return idleCv_.wait_for(lock, limit, [this] { return idleLocked() || stopping_; }) &&
           idleLocked();
}

uint64_t QueuedLineWriter::droppedLines() const {
    std::lock_guard lock(mutex_);
    return droppedTotal_;
}

void QueuedLineWriter::run() {
    std::string batch;  // writer thread only
    batch.reserve(2 * PIPE_BUF);
    size_t sent = 0;
    for (;;) {
        if (sent == batch.size()) {
            {
                std::unique_lock lock(mutex_);
                batch.clear();
                sent = 0;
                inFlight_ = false;
                while (!stopping_ && (gone_ || (queue_.empty() && droppedSinceNote_ == 0))) {
                    idleCv_.notify_all();
                    workCv_.wait_for(lock, kIdleWait);
                }
                if (stopping_) return;
            }
            // Lines leave the queue only once the descriptor takes data, so
            // the bound counts everything that waits for the reader.
            if (!descriptor_.waitWritable(kWriterNap)) continue;
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            // Lines were dropped just before the oldest one still queued: the
            // note goes first. Then whole lines, as many as fit one atomic
            // pipe write; a longer line goes alone and may be split.
            if (droppedSinceNote_ > 0) {
                batch += droppedNote(droppedSinceNote_);
                droppedSinceNote_ = 0;
            }
            while (!queue_.empty() &&
                   (batch.empty() || batch.size() + queue_.front().size() <= PIPE_BUF)) {
                batch += queue_.front();
                queuedBytes_ -= queue_.front().size();
                queue_.pop_front();
            }
            inFlight_ = !batch.empty();
            if (batch.empty()) continue;
        }
        const DescriptorOutput::Outcome outcome =
            descriptor_.writeSome(batch.data() + sent, batch.size() - sent, kWriterNap);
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
                std::lock_guard lock(mutex_);
                gone_ = true;
                queue_.clear();
                queuedBytes_ = 0;
                droppedSinceNote_ = 0;
                batch.clear();
                sent = 0;
                inFlight_ = false;
                idleCv_.notify_all();
                break;
            }
        }
    }
}

}  // namespace marrowfen
