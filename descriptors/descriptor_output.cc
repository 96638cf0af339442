#include "descriptors/descriptor_output.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace marrowfen {

namespace {

const sigset_t& sigpipeOnly() {
    static const sigset_t set = [] {
        sigset_t s;
        sigemptyset(&s);
        sigaddset(&s, SIGPIPE);
        return s;
    }();
    return set;
}

// Keeps SIGPIPE blocked in the writing thread from its first write on, so
// EPIPE comes back as an error code whatever the process's disposition of
// SIGPIPE is. Blocked for good rather than around each write: a thread that
// writes to a pipe never wants the signal, and two mask changes a write cost
// more than a write to /dev/null.
void keepSigpipeBlocked() {
    thread_local bool blockedHere = false;
    if (blockedHere) return;
    pthread_sigmask(SIG_BLOCK, &sigpipeOnly(), nullptr);
    blockedHere = true;
}

// Swallows the SIGPIPE a write raised, which would otherwise stay pending.
void consumePendingSigpipe() {
    const timespec now{0, 0};
    while (sigtimedwait(&sigpipeOnly(), nullptr, &now) == SIGPIPE) {
    }
}

// The memory devices that take any write at once: null, zero and full.
bool isNullLike(const struct stat& st) {
    if (!S_ISCHR(st.st_mode) || major(st.st_rdev) != 1) return false;
    const unsigned minorNumber = minor(st.st_rdev);
    return minorNumber == 3 || minorNumber == 5 || minorNumber == 7;
}

DescriptorOutput::Outcome failure(int error) {
    using Status = DescriptorOutput::Status;
    if (error == EPIPE || error == EBADF || error == ECONNRESET) return {Status::closed, 0, error};
    return {Status::failed, 0, error};
}

bool sameFile(int a, int b) {
    struct stat sa {};
    struct stat sb {};
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

}  // namespace

DescriptorOutput::DescriptorOutput(int fd, Reopen reopen) : writeFd_(fd) {
    if (fd < 0 || fcntl(fd, F_GETFL) < 0) {
        invalid_ = true;
        neverWaits_ = true;
        return;
    }
    struct stat st {};
    if (fstat(fd, &st) == 0) {
        if (S_ISSOCK(st.st_mode)) {
            socket_ = true;
        } else if (S_ISFIFO(st.st_mode) && reopen == Reopen::pipes) {
            char path[32];
            std::snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
            // Fails with ENXIO on a named FIFO whose reader is gone already
            // (the blocking path then meets EPIPE); an anonymous pipe may
            // reopen all the same, and its first write meets EPIPE.
            const int own = ::open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (own >= 0 && sameFile(own, fd)) {
                ownFd_ = own;
                writeFd_ = own;
            } else if (own >= 0) {
                ::close(own);
            }
        }
        neverWaits_ = nonBlocking() || S_ISREG(st.st_mode) || isNullLike(st);
    }
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

DescriptorOutput::~DescriptorOutput() {
    if (ownFd_ >= 0) ::close(ownFd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

void DescriptorOutput::wake() {
    if (wakeFd_ < 0) return;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

DescriptorOutput::Ready DescriptorOutput::poll(std::chrono::milliseconds wait) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + wait;
    for (;;) {
        pollfd fds[2] = {{writeFd_, POLLOUT, 0}, {wakeFd_, POLLIN, 0}};
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        const int timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT32_MAX));
        const int n = ::poll(fds, wakeFd_ >= 0 ? 2 : 1, timeout);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Ready::writable;  // let the write report what is wrong
        }
        if (wakeFd_ >= 0 && (fds[1].revents & POLLIN)) {
            uint64_t count = 0;
            [[maybe_unused]] ssize_t r = ::read(wakeFd_, &count, sizeof count);
            return Ready::woken;
        }
        if (fds[0].revents != 0) return Ready::writable;  // POLLERR/POLLNVAL: the write says why
        if (Clock::now() >= deadline) return Ready::timeout;
    }
}

bool DescriptorOutput::waitWritable(std::chrono::milliseconds wait) {
    if (invalid_) return true;
    return poll(wait) == Ready::writable;
}

DescriptorOutput::Outcome DescriptorOutput::writeSome(const void* data, size_t size,
                                                      std::chrono::milliseconds wait) {
    if (invalid_) return {Status::closed, 0, EBADF};
    if (size == 0) return {Status::wrote, 0, 0};
    size_t chunk = size;
    if (!nonBlocking()) {
        if (poll(wait) != Ready::writable) return {};
        // After POLLOUT a pipe has a free page: up to PIPE_BUF bytes go in
        // without blocking.
        chunk = std::min<size_t>(size, PIPE_BUF);
    }
    bool waited = !nonBlocking();
    for (;;) {
        int error = 0;
        const ssize_t n = writeOnce(data, chunk, error);
        if (n >= 0) return {Status::wrote, static_cast<size_t>(n), 0};
        if (error == EINTR) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            if (waited) return {};
            waited = true;
            if (poll(wait) != Ready::writable) return {};
            continue;
        }
        return failure(error);
    }
}

DescriptorOutput::Outcome DescriptorOutput::tryWrite(const void* data, size_t size) {
    if (invalid_) return {Status::closed, 0, EBADF};
    if (!neverWaits_) return {};
    if (size == 0) return {Status::wrote, 0, 0};
    for (;;) {
        int error = 0;
        const ssize_t n = writeOnce(data, size, error);
        if (n >= 0) return {Status::wrote, static_cast<size_t>(n), 0};
        if (error == EINTR) continue;
        if (error == EAGAIN || error == EWOULDBLOCK) return {};
        return failure(error);
    }
}

ssize_t DescriptorOutput::writeOnce(const void* data, size_t size, int& error) const {
    if (socket_) {
        const ssize_t n = ::send(writeFd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
        error = errno;
        return n;
    }
    keepSigpipeBlocked();
    const ssize_t n = ::write(writeFd_, data, size);
    error = errno;
    if (n < 0 && error == EPIPE) consumePendingSigpipe();
    return n;
}

}  // namespace marrowfen
