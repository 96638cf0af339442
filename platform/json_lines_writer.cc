#include "platform/json_lines_writer.h"

#include <limits.h>

#include "platform/creation_failure.h"

namespace marrowfen {

namespace {
// Bounds the writer's sleeps; stops and new objects wake it at once anyway.
constexpr std::chrono::milliseconds kWriterNap{1000};
// Idle, the writer waits to be woken; the bound only keeps the wait finite.
constexpr std::chrono::hours kIdleWait{1};
}  // namespace

JsonLinesWriter::JsonLinesWriter(int fd, Limits limits) : descriptor_(fd), limits_(limits) {
    writer_ = startThread("events writer", [this] { run(); });
}

JsonLinesWriter::~JsonLinesWriter() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    workCv_.notify_all();
    idleCv_.notify_all();
    descriptor_.wake();
    writer_.join();
}

std::string JsonLinesWriter::withDropped(std::string object, uint64_t dropped) {
    if (dropped == 0 || object.empty() || object.back() != '}') return object;
    object.pop_back();
    if (object != "{") object += ',';
    object += "\"dropped\":" + std::to_string(dropped) + "}";
    return object;
}

void JsonLinesWriter::dropFrontLocked() {
    Entry& front = queue_.front();
    const uint64_t carried = front.droppedBefore + 1;
    queuedBytes_ -= front.object.size();
    if (front.kind == Kind::droppable) --queuedDroppable_;
    queue_.pop_front();
    ++droppedTotal_;
    if (queue_.empty()) {
        droppedPending_ += carried;
    } else {
        queue_.front().droppedBefore += carried;
    }
}

void JsonLinesWriter::writeObject(std::string object, Kind kind) {
    if (object.empty()) return;
    {
        std::lock_guard lock(mutex_);
        if (gone_ || stopping_) return;
        const bool tooMany = kind == Kind::droppable && queuedDroppable_ >= limits_.droppable;
        if (tooMany || object.size() > limits_.bytes || limits_.lines == 0) {
            ++droppedPending_;
            ++droppedTotal_;
            return;
        }
        while (queue_.size() >= limits_.lines || queuedBytes_ + object.size() > limits_.bytes) {
            dropFrontLocked();
        }
        queuedBytes_ += object.size();
        if (kind == Kind::droppable) ++queuedDroppable_;
        queue_.push_back(Entry{std::move(object), droppedPending_, kind});
        droppedPending_ = 0;
    }
    workCv_.notify_one();
}

bool JsonLinesWriter::idleLocked() const {
    return gone_ || (queue_.empty() && !inFlight_);
}

bool JsonLinesWriter::drainFor(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return idleCv_.wait_for(lock, limit, [this] { return idleLocked() || stopping_; }) &&
           idleLocked();
}

uint64_t JsonLinesWriter::dropped() const {
    std::lock_guard lock(mutex_);
    return droppedTotal_;
}

void JsonLinesWriter::run() {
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
                while (!stopping_ && (gone_ || queue_.empty())) {
                    idleCv_.notify_all();
                    workCv_.wait_for(lock, kIdleWait);
                }
                if (stopping_) return;
            }
            // Objects leave the queue only once the descriptor takes data, so
            // the bounds count everything that waits for the reader.
            if (!descriptor_.waitWritable(kWriterNap)) continue;
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            // Whole lines, as many as fit one atomic pipe write; a longer one
            // goes alone and may be split.
            while (!queue_.empty()) {
                const Entry& front = queue_.front();
                const std::string line = withDropped(front.object, front.droppedBefore) + '\n';
                if (!batch.empty() && batch.size() + line.size() > PIPE_BUF) break;
                queuedBytes_ -= front.object.size();
                if (front.kind == Kind::droppable) --queuedDroppable_;
                batch += line;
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
                queuedDroppable_ = 0;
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
