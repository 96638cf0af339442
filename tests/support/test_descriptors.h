#pragma once

// Every kind of descriptor a writer may be given as stdout, each with the end
// that reads it back, for the writer tests.

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>
#include <chrono>
#include <string>
#include <vector>

#include "support/test_pipe.h"

namespace marrowfen::testing {

// Any descriptor a writer may be given as stdout, and what reads it back.
enum class Target { reopenedPipe, socket, regularFile, devNull, devZero, devFull, pty, devUrandom };

class AnyDescriptor {
  public:
    explicit AnyDescriptor(Target target) {
        switch (target) {
            case Target::reopenedPipe:
                writeFd_ = pipe_.writeFd();
                readFd_ = pipe_.readFd();
                return;
            case Target::socket: {
                int sockets[2];
                if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) return;
                writeFd_ = sockets[0];
                readFd_ = sockets[1];
                owned_ = {writeFd_, readFd_};
                return;
            }
            case Target::regularFile: {
                char path[] = "/tmp/descriptor_output_testXXXXXX";
                writeFd_ = ::mkostemp(path, O_CLOEXEC);
                ::unlink(path);
                readFd_ = writeFd_;
                owned_ = {writeFd_, -1};
                file_ = true;
                return;
            }
            case Target::devNull:
                openDevice("/dev/null");
                return;
            case Target::devZero:
                openDevice("/dev/zero");
                return;
            case Target::devFull:
                openDevice("/dev/full");
                return;
            case Target::devUrandom:
                openDevice("/dev/urandom");
                return;
            case Target::pty: {
                // The terminal side of a pseudo-terminal in raw mode, so bytes
                // arrive on the other side unchanged.
                const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
                if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return;
                readFd_ = master;
                writeFd_ = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
                owned_ = {writeFd_, readFd_};
                termios mode{};
                if (writeFd_ >= 0 && ::tcgetattr(writeFd_, &mode) == 0) {
                    ::cfmakeraw(&mode);
                    ::tcsetattr(writeFd_, TCSANOW, &mode);
                }
                return;
            }
        }
    }
    ~AnyDescriptor() {
        for (int fd : owned_) {
            if (fd >= 0) ::close(fd);
        }
    }
    AnyDescriptor(const AnyDescriptor&) = delete;
    AnyDescriptor& operator=(const AnyDescriptor&) = delete;

    int writeFd() const { return writeFd_; }

    // Up to `size` bytes written so far, or what arrives within `patience`;
    // empty for the devices, which keep nothing.
    std::string readBack(size_t size, std::chrono::milliseconds patience) {
        std::string got;
        if (file_) {
            got.resize(size);
            const ssize_t n = ::pread(readFd_, got.data(), size, 0);
            got.resize(n > 0 ? static_cast<size_t>(n) : 0);
            return got;
        }
        if (readFd_ < 0) return got;
        char buffer[4096];
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (got.size() < size && std::chrono::steady_clock::now() < deadline) {
            pollfd pfd{readFd_, POLLIN, 0};
            if (::poll(&pfd, 1, 10) <= 0) continue;
            const ssize_t n = ::read(readFd_, buffer, sizeof buffer);
            if (n <= 0) break;
            got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    }

  private:
    void openDevice(const char* path) {
        writeFd_ = ::open(path, O_WRONLY | O_CLOEXEC);
        owned_ = {writeFd_, -1};
    }

    TestPipe pipe_{false};  // the system's size
    int writeFd_ = -1;
    int readFd_ = -1;
    bool file_ = false;
    std::vector<int> owned_;
};

}  // namespace marrowfen::testing
