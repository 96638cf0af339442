#pragma once

// Pipes for the writer tests: one that can be filled to the brim before a
// writer sees it, a reader that collects what arrives, and a watchdog that
// turns a call blocked on a full pipe into a failure instead of a hung test.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace marrowfen::testing {

class TestPipe {
  public:
    // By default one page, so filling it is quick and a single write can fill
    // it. Poll calls a pipe full once every page holds something, so one
    // unread line blocks a one-page pipe; pass false for the system's size.
    explicit TestPipe(bool onePage = true) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) == 0) {
            read_ = fds[0];
            write_ = fds[1];
            if (onePage) ::fcntl(write_, F_SETPIPE_SZ, 4096);
        }
    }
    ~TestPipe() {
        closeRead();
        closeWrite();
    }
    TestPipe(const TestPipe&) = delete;
    TestPipe& operator=(const TestPipe&) = delete;

    int readFd() const { return read_; }
    int writeFd() const { return write_; }
    void closeRead() {
        if (read_ >= 0) ::close(read_);
        read_ = -1;
    }
    void closeWrite() {
        if (write_ >= 0) ::close(write_);
        write_ = -1;
    }

    // Fills the pipe with '#' until it takes no more; returns how many bytes
    // went in. The write end is left blocking, as it was.
    size_t fill() {
        const int flags = ::fcntl(write_, F_GETFL);
        ::fcntl(write_, F_SETFL, flags | O_NONBLOCK);
        const std::string page(4096, '#');
        size_t total = 0;
        for (size_t size : {size_t{4096}, size_t{1}}) {
            for (;;) {
                const ssize_t n = ::write(write_, page.data(), size);
                if (n <= 0) break;
                total += static_cast<size_t>(n);
            }
        }
        ::fcntl(write_, F_SETFL, flags);
        return total;
    }

  private:
    int read_ = -1;
    int write_ = -1;
};

// Reads a descriptor on a thread of its own until end of file or stop().
class PipeReader {
  public:
    explicit PipeReader(int fd, std::chrono::microseconds pause = {}) : fd_(fd), pause_(pause) {
        thread_ = std::thread([this] { run(); });
    }
    ~PipeReader() { stop(); }
    PipeReader(const PipeReader&) = delete;
    PipeReader& operator=(const PipeReader&) = delete;

    // Waits (bounded) for end of file, then returns everything read.
    std::string collect(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        {
            std::unique_lock lock(mutex_);
            cv_.wait_for(lock, limit, [this] { return done_; });
        }
        stop();
        std::lock_guard lock(mutex_);
        return data_;
    }
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        if (thread_.joinable()) thread_.join();
    }

  private:
    void run() {
        char buffer[512];
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (stopping_) break;
            }
            pollfd pfd{fd_, POLLIN, 0};
            if (::poll(&pfd, 1, 20) <= 0) continue;
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n <= 0) break;
            {
                std::lock_guard lock(mutex_);
                data_.append(buffer, static_cast<size_t>(n));
            }
            if (pause_.count() > 0) std::this_thread::sleep_for(pause_);
        }
        std::lock_guard lock(mutex_);
        done_ = true;
        cv_.notify_all();
    }

    const int fd_;
    const std::chrono::microseconds pause_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::string data_;       // mutex_
    bool done_ = false;      // mutex_
    bool stopping_ = false;  // mutex_
    std::thread thread_;
};

// Fails a test whose calls block on a full pipe, without hanging it: past a
// generous deadline it starts draining the pipe, so the blocked call returns
// and the test can report it.
class PipeWatchdog {
  public:
    PipeWatchdog(int readFd, std::chrono::seconds limit = std::chrono::seconds(20)) : fd_(readFd) {
        thread_ = std::thread([this, limit] {
            std::unique_lock lock(mutex_);
            if (cv_.wait_for(lock, limit, [this] { return disarmed_; })) return;
            fired_ = true;
            lock.unlock();
            char sink[4096];
            for (;;) {
                {
                    std::lock_guard guard(mutex_);
                    if (disarmed_) return;
                }
                pollfd pfd{fd_, POLLIN, 0};
                if (::poll(&pfd, 1, 20) > 0 && ::read(fd_, sink, sizeof sink) <= 0) return;
            }
        });
    }
    ~PipeWatchdog() { disarm(); }

    // True when the deadline passed: something blocked on the pipe.
    bool disarm() {
        {
            std::lock_guard lock(mutex_);
            disarmed_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable()) thread_.join();
        std::lock_guard lock(mutex_);
        return fired_;
    }

  private:
    const int fd_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool disarmed_ = false;  // mutex_
    bool fired_ = false;     // mutex_
    std::thread thread_;
};

}  // namespace marrowfen::testing
