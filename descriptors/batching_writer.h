#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "descriptors/descriptor_output.h"

namespace marrowfen {

// The writer thread shared by the line writers for a descriptor whose reader
// may stop reading (QueuedLineWriter, JsonLinesWriter): callers queue under
// mutex_ and notify workCv_; the thread takes whole lines out only once the
// descriptor takes data, so the queue's bounds count everything that waits
// for the reader, and writes them with no lock held. A descriptor that fails
// (EPIPE, EBADF) makes gone_ true and the queue is discarded.
//
// A subclass starts the thread with startWriter once its own fields exist,
// and calls stopWriter first in its destructor: the thread calls back into
// it.
class BatchingWriter {
  public:
    BatchingWriter(const BatchingWriter&) = delete;
    BatchingWriter& operator=(const BatchingWriter&) = delete;

    // Waits up to `limit` for everything queued to reach the descriptor. True
    // when it did, or the descriptor is gone and nothing more will be tried.
    bool drainFor(std::chrono::milliseconds limit);

  protected:
    explicit BatchingWriter(int fd) : descriptor_(fd) {}
    ~BatchingWriter() = default;

    void startWriter(const std::string& what);
    // Stops and joins the writer without waiting for the reader.
    void stopWriter();

    // Under mutex_: something waits to be written.
    virtual bool pendingLocked() const = 0;
    // Under mutex_: appends whole lines to batch, as many as fit one atomic
    // pipe write (a longer one alone), and takes them off the queue.
    virtual void takeBatchLocked(std::string& batch) = 0;
    // Under mutex_: the descriptor is gone; drops what is queued.
    virtual void discardLocked() = 0;

    // For writes of the caller's own (DescriptorOutput::tryWrite), ordered
    // against the writer's by the subclass under mutex_.
    DescriptorOutput& descriptor() { return descriptor_; }
    // Under mutex_: the writer holds lines it has not fully written.
    bool inFlightLocked() const { return inFlight_; }
    // Under mutex_: the descriptor failed.
    void goneLocked();

    mutable std::mutex mutex_;
    std::condition_variable workCv_;  // the writer waits here for lines or a stop
    bool gone_ = false;               // mutex_: the descriptor failed; lines are discarded
    bool stopping_ = false;           // mutex_

  private:
    void run();
    bool idleLocked() const;

    DescriptorOutput descriptor_;
    std::condition_variable idleCv_;  // drainFor waits here for the writer to run dry
    bool inFlight_ = false;           // mutex_: the writer holds lines not yet fully written
    std::thread writer_;
};

}  // namespace marrowfen
