#pragma once

#include <sys/types.h>
#include <chrono>
#include <cstddef>

namespace marrowfen {

// Writes to a descriptor shared with other processes (stderr, stdout) from one
// writer thread, without ever blocking longer than the wait it is given, and
// without changing how anyone else sees the descriptor.
//
// How it avoids blocking, by descriptor kind:
// - pipe or FIFO: it opens the pipe again through /proc/self/fd, which gives a
//   new open file description of the same pipe, and sets O_NONBLOCK on that
//   one only. Setting the flag on the inherited descriptor (or a dup of it)
//   would change the file description shared with the parent and any sibling,
//   whose writes would then start failing with EAGAIN.
// - socket: send() with MSG_DONTWAIT | MSG_NOSIGNAL on the inherited
//   descriptor; nothing is changed.
// - anything else (tty, regular file, /dev/null), or a pipe that cannot be
//   reopened: it waits for POLLOUT and then writes at most PIPE_BUF bytes on
//   the blocking descriptor. On a pipe that never blocks as long as nobody else
//   fills it between the poll and the write; on a tty it can block while output
//   is suspended (^S).
//
// tryWrite is the exception to the one writer thread: where a write can never
// wait (neverWaits), another thread may write itself, one write at a time.
//
// The reopened pipe keeps the pipe's write side open until this object goes:
// closing the inherited descriptor alone no longer gives the reader end of
// file.
//
// SIGPIPE is blocked in a thread from its first write here on, and one a
// write raised is consumed, so a reader that goes away gives EPIPE, never a
// dead process, whatever the process does with SIGPIPE.
class DescriptorOutput {
  public:
    enum class Status {
        wrote,    // `written` bytes went out (at least one)
        waiting,  // the descriptor stayed full for the whole wait, or wake() was called
        closed,   // the reader went away (EPIPE) or the descriptor is not open
        failed,   // any other write error; `error` says which
    };
    struct Outcome {
        Status status = Status::waiting;
        size_t written = 0;
        int error = 0;  // errno for closed and failed
    };

    enum class Reopen { pipes, never };

    // fd stays owned by the caller and must stay open as long as this object.
    // Reopen::never keeps a pipe on the poll-then-write path (as when /proc is
    // missing).
    explicit DescriptorOutput(int fd, Reopen reopen = Reopen::pipes);
    ~DescriptorOutput();
    DescriptorOutput(const DescriptorOutput&) = delete;
    DescriptorOutput& operator=(const DescriptorOutput&) = delete;

    // Writes a prefix of [data, data+size), waiting up to `wait` for room.
    // Whole writes of up to PIPE_BUF bytes are atomic on pipes. One thread only.
    Outcome writeSome(const void* data, size_t size, std::chrono::milliseconds wait);

    // Waits up to `wait` until the descriptor takes data or fails. One thread
    // only; true when a write would make progress.
    bool waitWritable(std::chrono::milliseconds wait);

    // Any thread: a writeSome or waitWritable waiting now, or the next one,
    // returns at once.
    void wake();

    // True when the descriptor is written non-blocking (a reopened pipe or a
    // socket); false when poll-then-write is used.
    bool nonBlocking() const { return ownFd_ >= 0 || socket_; }

    // True when a write can never wait for a reader: the descriptor is written
    // non-blocking, or it is a regular file or /dev/null, /dev/zero, /dev/full
    // (or not open, which fails at once). A tty or any other device can block
    // (a tty while output is suspended with ^S), so it is false there.
    bool neverWaits() const { return neverWaits_; }

    // One write (or send) of a prefix of [data, data+size), with no poll and
    // no use of wake(); status waiting when the descriptor took nothing. Where
    // neverWaits() is false it writes nothing and returns waiting.
    // Any thread, but never while another tryWrite or a writeSome runs: the
    // caller orders them (a lock, or a flag under one) so that their bytes
    // cannot interleave and each sees the other's writes complete. It may
    // overlap waitWritable and wake(), which do not write.
    Outcome tryWrite(const void* data, size_t size);

  private:
    enum class Ready { writable, timeout, woken };
    Ready poll(std::chrono::milliseconds wait);
    // One write(2) or send(2); the result, and errno when it is negative.
    ssize_t writeOnce(const void* data, size_t size, int& error) const;

    int ownFd_ = -1;  // a non-blocking reopening of the pipe, when there is one
    int writeFd_;     // ownFd_ when open, else the caller's descriptor
    bool socket_ = false;
    bool invalid_ = false;  // the caller's descriptor was not open
    bool neverWaits_ = false;
    int wakeFd_ = -1;  // eventfd; the kernel orders wake() against poll()
};

}  // namespace marrowfen
