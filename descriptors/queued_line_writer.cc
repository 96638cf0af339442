#include "descriptors/queued_line_writer.h"

#include <limits.h>

namespace marrowfen {

QueuedLineWriter::QueuedLineWriter(int fd, Limits limits) : BatchingWriter(fd), limits_(limits) {
    startWriter("standard error writer");
}

QueuedLineWriter::~QueuedLineWriter() {
    stopWriter();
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

uint64_t QueuedLineWriter::droppedLines() const {
    std::lock_guard lock(mutex_);
    return droppedTotal_;
}

bool QueuedLineWriter::pendingLocked() const {
    return !queue_.empty() || droppedSinceNote_ > 0;
}

// Lines were dropped just before the oldest one still queued: the note goes
// first. Then whole lines, as many as fit one atomic pipe write; a longer
// line goes alone and may be split.
void QueuedLineWriter::takeBatchLocked(std::string& batch) {
    if (droppedSinceNote_ > 0) {
        batch += droppedNote(droppedSinceNote_);
        droppedSinceNote_ = 0;
    }
    while (!queue_.empty() && (batch.empty() || batch.size() + queue_.front().size() <= PIPE_BUF)) {
        batch += queue_.front();
        queuedBytes_ -= queue_.front().size();
        queue_.pop_front();
    }
}

void QueuedLineWriter::discardLocked() {
    queue_.clear();
    queuedBytes_ = 0;
    droppedSinceNote_ = 0;
}

}  // namespace marrowfen
