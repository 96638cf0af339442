/*
 * Moves queued lines to a descriptor on one thread. A batch leaves the queue under mutex_ and is
 * written with it released, inFlight_ covering the gap so that drainFor does not take an empty
 * queue for finished output.
 */
#include "descriptors/batching_writer.h"

#include <limits.h>

#include "base/creation_failure.h"

namespace marrowfen {

namespace {
// Bounds the writer's sleeps; stops and new lines wake it at once anyway.
constexpr std::chrono::milliseconds kWriterNap{1000};
// Idle, the writer waits for a line or a stop to wake it: a timed nap would
// cost a wake-up a second for nothing. The bound only keeps the wait finite.
constexpr std::chrono::hours kIdleWait{1};
}  // namespace

void BatchingWriter::startWriter(const std::string& what) {
    writer_ = startThread(what, [this] { run(); });
}

void BatchingWriter::stopWriter() {
    {
        std::lock_guard lock(mutex_);
        // Set under the mutex so the writer cannot miss it between its test and its wait. The
        // wakes below reach the idle writer, drainFor's callers and a writer waiting on the
        // descriptor.
        stopping_ = true;
    }
    workCv_.notify_all();
    idleCv_.notify_all();
    descriptor_.wake();
    if (writer_.joinable()) writer_.join();
}

void BatchingWriter::goneLocked() {
    gone_ = true;
    discardLocked();
    idleCv_.notify_all();
}

bool BatchingWriter::idleLocked() const {
    return gone_ || (!pendingLocked() && !inFlight_);
}

bool BatchingWriter::drainFor(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    // A stop also ends the wait, so idleness is tested again: stopped with lines still queued,
    // this returns false.
    return idleCv_.wait_for(lock, limit, [this] { return idleLocked() || stopping_; }) &&
           idleLocked();
}

void BatchingWriter::run() {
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
                // Once gone_ is set, the writer stays here until the stop, whatever is queued.
                while (!stopping_ && (gone_ || !pendingLocked())) {
                    idleCv_.notify_all();
                    workCv_.wait_for(lock, kIdleWait);
                }
                if (stopping_) return;
            }
            if (!descriptor_.waitWritable(kWriterNap)) continue;
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            takeBatchLocked(batch);
            inFlight_ = !batch.empty();
            // The queue may have been emptied during the unlocked wait.
            if (batch.empty()) continue;
        }
        const DescriptorOutput::Outcome outcome =
            descriptor_.writeSome(batch.data() + sent, batch.size() - sent, kWriterNap);
        switch (outcome.status) {
            case DescriptorOutput::Status::wrote:
                // After a partial write the rest follows: with 100 of 300 bytes written, the next
                // call offers 200 from offset 100.
                sent += outcome.written;
                break;
            case DescriptorOutput::Status::waiting: {
                std::lock_guard lock(mutex_);
                if (stopping_) return;
                break;
            }
            case DescriptorOutput::Status::closed:
            case DescriptorOutput::Status::failed: {
                // The batch is dropped before goneLocked wakes drainFor, and the emptied batch
                // sends the loop back to its idle wait.
                std::lock_guard lock(mutex_);
                batch.clear();
                sent = 0;
                inFlight_ = false;
                goneLocked();
                break;
            }
        }
    }
}

}  // namespace marrowfen
