/*
 * Queues JSON objects under mutex_ and hands them to the writer thread as batches of lines, or
 * writes a line straight from the calling thread when nothing is ahead of it. Every queued entry
 * carries the number of objects left out just before it, and that count becomes text only when its
 * line is built. directWrite_ keeps the writer thread off the descriptor while a caller writes
 * with the lock released.
 */
#include "descriptors/json_lines_writer.h"

#include <limits.h>

namespace marrowfen {

JsonLinesWriter::JsonLinesWriter(int fd, Limits limits) : BatchingWriter(fd), limits_(limits) {
    startWriter("events writer");
}

// The thread must end here: by the time the base destructor runs, queue_ and the overrides of this
// class are gone.
JsonLinesWriter::~JsonLinesWriter() {
    stopWriter();
}

// Given {"a":1} and 3, the brace comes off, a comma follows and the result is {"a":1,"dropped":3}.
// An empty object gets no comma, and text that does not end in a brace comes back unchanged.
std::string JsonLinesWriter::withDropped(std::string object, uint64_t dropped) {
    if (dropped == 0 || object.empty() || object.back() != '}') return object;
    object.pop_back();
    if (object != "{") object += ',';
    object += "\"dropped\":" + std::to_string(dropped) + "}";
    return object;
}

bool JsonLinesWriter::dropFrontLocked() {
    // The end of a line already begun on the descriptor must follow it.
    auto victim = queue_.begin();
    if (victim->rest) ++victim;
    if (victim == queue_.end()) return false;
    const uint64_t carried = victim->droppedBefore + 1;
    queuedBytes_ -= victim->object.size();
    if (victim->kind == Kind::droppable) --queuedDroppable_;
    victim = queue_.erase(victim);
    ++droppedTotal_;
    if (victim == queue_.end()) {
        droppedPending_ += carried;
    } else {
        victim->droppedBefore += carried;
    }
    return true;
}

// With room for 3 lines and objects 0 to 4 queued in turn, 3 pushes out 0 and 4 pushes out 1, so
// object 2 carries a count of 2. If just the rest of a begun line is left, the entry goes in even
// past the bounds.
void JsonLinesWriter::queueLocked(Entry entry) {
    while ((queue_.size() >= limits_.lines || queuedBytes_ + entry.object.size() > limits_.bytes) &&
           dropFrontLocked()) {
    }
    queuedBytes_ += entry.object.size();
    if (entry.kind == Kind::droppable) ++queuedDroppable_;
    queue_.push_back(std::move(entry));
}

void JsonLinesWriter::writeObject(std::string object, Kind kind) {
    if (object.empty()) return;
    std::string line;
    Entry entry;
    {
        std::lock_guard lock(mutex_);
        if (gone_ || stopping_) return;
        const bool tooMany = kind == Kind::droppable && queuedDroppable_ >= limits_.droppable;
        // An object larger than the byte bound would empty the queue and still not fit, so it is
        // refused before it can push others out.
        if (tooMany || object.size() > limits_.bytes || limits_.lines == 0) {
            ++droppedPending_;
            ++droppedTotal_;
            return;
        }
        // Room for the count too: the whole line is one atomic pipe write.
        const bool direct = descriptor().neverWaits() && queue_.empty() && !inFlightLocked() &&
                            !directWrite_ && object.size() + 64 <= PIPE_BUF;
        // The count needs at most 32 of the 64 spare bytes: 11 for the key with its punctuation,
        // 20 digits and the line end.
        if (direct) {
            entry = Entry{std::move(object), droppedPending_, kind};
            line = withDropped(entry.object, entry.droppedBefore) + '\n';
            directWrite_ = true;
        } else {
            queueLocked(Entry{std::move(object), droppedPending_, kind});
        }
        droppedPending_ = 0;
    }
    // An object queued by another thread during the direct write was not pending while
    // directWrite_ was set, so the writer is woken here for it.
    if (!line.empty() && writeDirect(std::move(entry), line)) return;
    workCv_.notify_one();
}

// Runs with directWrite_ set by this thread, so nobody else writes meanwhile.
bool JsonLinesWriter::writeDirect(Entry entry, const std::string& line) {
    const DescriptorOutput::Outcome outcome = descriptor().tryWrite(line.data(), line.size());
    std::lock_guard lock(mutex_);
    directWrite_ = false;
    switch (outcome.status) {
        case DescriptorOutput::Status::wrote:
            // A socket may take part: the rest goes first, as it is.
            if (outcome.written < line.size()) {
                // The text already holds its count and line end, hence a count of 0 and rest set.
                queue_.push_front(Entry{line.substr(outcome.written), 0, Kind::kept, true});
                queuedBytes_ += queue_.front().object.size();
            }
            break;
        case DescriptorOutput::Status::waiting:
            // Nothing went: it waits in front of anything queued since.
            queuedBytes_ += entry.object.size();
            if (entry.kind == Kind::droppable) ++queuedDroppable_;
            queue_.push_front(std::move(entry));
            break;
        case DescriptorOutput::Status::closed:
        case DescriptorOutput::Status::failed:
            goneLocked();
            return true;
    }
    // True tells writeObject that the writer thread has nothing to do.
    return queue_.empty();
}

uint64_t JsonLinesWriter::dropped() const {
    std::lock_guard lock(mutex_);
    return droppedTotal_;
}

bool JsonLinesWriter::pendingLocked() const {
    return !queue_.empty() && !directWrite_;
}

void JsonLinesWriter::takeBatchLocked(std::string& batch) {
    while (!queue_.empty() && !directWrite_) {
        const Entry& front = queue_.front();
        const std::string line =
            front.rest ? front.object : withDropped(front.object, front.droppedBefore) + '\n';
        // The first line goes in whatever its length. With a PIPE_BUF of 4096, lines of 3000 and
        // 1000 bytes share a batch and a third of 200 stays queued, its counters untouched.
        if (!batch.empty() && batch.size() + line.size() > PIPE_BUF) break;
        queuedBytes_ -= front.object.size();
        if (front.kind == Kind::droppable) --queuedDroppable_;
        batch += line;
        queue_.pop_front();
    }
}

// Discarded objects are not added to droppedTotal_.
void JsonLinesWriter::discardLocked() {
    queue_.clear();
    queuedBytes_ = 0;
    queuedDroppable_ = 0;
}

}  // namespace marrowfen
