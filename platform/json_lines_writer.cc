/*
 * Queues JSON objects under a lock and packs them into newline-ended batches, within limits on
 * lines, bytes and droppable entries. Objects that are refused or pushed out are counted, and the
 * count travels with the next object still to be sent. A reader so finds each gap as a "dropped"
 * field at the place where it occurred.
 */
#include "platform/json_lines_writer.h"

#include <limits.h>

namespace marrowfen {

JsonLinesWriter::JsonLinesWriter(int fd, Limits limits) : BatchingWriter(fd), limits_(limits) {
    startWriter("events writer");
}

JsonLinesWriter::~JsonLinesWriter() {
    stopWriter();
}

std::string JsonLinesWriter::withDropped(std::string object, uint64_t dropped) {
    // With 3 dropped, {} becomes {"dropped":3} and {"a":1} becomes {"a":1,"dropped":3}; text that
    // does not end in a brace passes unchanged.
    if (dropped == 0 || object.empty() || object.back() != '}') return object;
    object.pop_back();
    if (object != "{") object += ',';
    object += "\"dropped\":" + std::to_string(dropped) + "}";
    return object;
}

void JsonLinesWriter::dropFrontLocked() {
    Entry& front = queue_.front();
    // The entry hands on its own gap plus itself: one with droppedBefore 2 adds 3 to its
    // successor, or to droppedPending_ when none is left.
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
        // Ends at the latest with an empty queue, because the checks above ensure that this object
        // fits alone.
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

uint64_t JsonLinesWriter::dropped() const {
    std::lock_guard lock(mutex_);
    return droppedTotal_;
}

bool JsonLinesWriter::pendingLocked() const {
    return !queue_.empty();
}

void JsonLinesWriter::takeBatchLocked(std::string& batch) {
    while (!queue_.empty()) {
        const Entry& front = queue_.front();
        const std::string line = withDropped(front.object, front.droppedBefore) + '\n';
        // The size is measured with the dropped field added. A first line longer than PIPE_BUF is
        // still taken, or it would block the queue for good.
        if (!batch.empty() && batch.size() + line.size() > PIPE_BUF) break;
        queuedBytes_ -= front.object.size();
        if (front.kind == Kind::droppable) --queuedDroppable_;
        batch += line;
        queue_.pop_front();
    }
}

void JsonLinesWriter::discardLocked() {
    queue_.clear();
    queuedBytes_ = 0;
    queuedDroppable_ = 0;
}

}  // namespace marrowfen
