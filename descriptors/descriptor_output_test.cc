/*
 * Drives real pipes, sockets, files and devices through DescriptorOutput and checks how long a
 * write waits, what it reports and which bytes come out at the other end. The first suite starts
 * from a descriptor filled to the brim, so timeouts and wake() are tested before a reader starts
 * to drain it. The second compares one tryWrite per kind of target with a table of expected
 * outcomes. The last test closes the reading end before the write.
 */
#include "descriptors/descriptor_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <memory>
#include <ostream>
#include <string>

#include "support/test_descriptors.h"
#include "support/test_pipe.h"

namespace marrowfen {
namespace {

using namespace std::chrono_literals;
using testing::AnyDescriptor;
using testing::PipeReader;
using testing::PipeWatchdog;
using testing::Target;
using testing::TestPipe;

enum class Kind { reopenedPipe, polledPipe, socket };

struct KindCase {
    const char* name;
    Kind kind;
    bool nonBlocking;
};

// GoogleTest finds this by argument lookup and prints the name instead of the raw bytes of the
// struct.
void PrintTo(const KindCase& c, std::ostream* os) {
    *os << c.name;
}

// A descriptor to write and the end to read it from, filled to the brim.
class FullDescriptor {
  public:
    // If socketpair fails, writeFd_ stays -1, which the test asserts on before it goes further.
    explicit FullDescriptor(Kind kind) {
        if (kind != Kind::socket) {
            writeFd_ = pipe_.writeFd();
            readFd_ = pipe_.readFd();
            junk_ = pipe_.fill();
            return;
        }
        int sockets[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) return;
        writeFd_ = sockets[0];
        readFd_ = sockets[1];
        // A small send buffer keeps the filling short.
        const int size = 4096;
        ::setsockopt(writeFd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        const std::string page(512, '#');
        // MSG_DONTWAIT ends the loop with an error once the buffer is full, where a plain send
        // would block for want of a reader. junk_ counts what went in, so the test can expect as
        // many '#' ahead of its payload.
        for (;;) {
            const ssize_t n = ::send(writeFd_, page.data(), page.size(), MSG_DONTWAIT);
            if (n <= 0) break;
            junk_ += static_cast<size_t>(n);
        }
        // From here on closeWrite and the destructor close the socket pair themselves; in the pipe
        // case the descriptors belong to pipe_.
        sockets_ = true;
    }
    ~FullDescriptor() {
        closeWrite();
        if (sockets_) ::close(readFd_);
    }

    int writeFd() const { return writeFd_; }
    int readFd() const { return readFd_; }
    size_t junk() const { return junk_; }
    // Setting writeFd_ to -1 keeps the destructor from closing the socket a second time after a
    // test has called this.
    void closeWrite() {
        if (sockets_ && writeFd_ >= 0) ::close(writeFd_);
        if (!sockets_) pipe_.closeWrite();
        writeFd_ = -1;
    }

  private:
    TestPipe pipe_;
    bool sockets_ = false;
    int writeFd_ = -1;
    int readFd_ = -1;
    size_t junk_ = 0;
};

class DescriptorOutputKinds : public ::testing::TestWithParam<KindCase> {};

// On each path: a full descriptor makes writeSome wait no longer than asked,
// wake() cuts a long wait short, and once the reader reads, everything goes
// out in order without the shared descriptor's flags being touched.
TEST_P(DescriptorOutputKinds, WaitsBoundedWakesAndThenDeliversInOrder) {
    const KindCase& c = GetParam();
    FullDescriptor target(c.kind);
    ASSERT_GE(target.writeFd(), 0);
    // Taken before the output exists and compared after the last write: an O_NONBLOCK set on the
    // shared file description would show up as a difference.
    const int flags = ::fcntl(target.writeFd(), F_GETFL);
    std::string expected(target.junk(), '#');
    std::string payload(100000, '\0');
    // The letters run from a to z and start again at index 26, so pieces that arrive swapped or
    // cut short spoil the comparison, which a payload of one letter would hide.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
    expected += payload;
    {
        // Held by pointer so that it can be destroyed before the reader's bytes are collected.
        auto output = std::make_unique<DescriptorOutput>(
            target.writeFd(), c.kind == Kind::polledPipe ? DescriptorOutput::Reopen::never
                                                         : DescriptorOutput::Reopen::pipes);
        EXPECT_EQ(output->nonBlocking(), c.nonBlocking);
        {
            PipeWatchdog watchdog(target.readFd());
            EXPECT_EQ(output->writeSome(payload.data(), 100, 20ms).status,
                      DescriptorOutput::Status::waiting);
            // Two reasons lead to the same status: the reopened pipe and the socket answer EAGAIN,
            // while the polled pipe is refused without a write because neverWaits() is false
            // there.
            EXPECT_EQ(output->tryWrite(payload.data(), 100).status,
                      DescriptorOutput::Status::waiting);
            EXPECT_FALSE(output->waitWritable(20ms));
            // The wake comes about 20 ms into a wait of 60 s. Should it come before writeSome
            // polls, the eventfd keeps its count and that poll still returns at once.
            std::thread waker([&] {
                std::this_thread::sleep_for(20ms);
                output->wake();
            });
            EXPECT_EQ(output->writeSome(payload.data(), 100, 60s).status,
                      DescriptorOutput::Status::waiting);
            waker.join();
            EXPECT_FALSE(watchdog.disarm()) << "a write waited past its bound";
        }
        // tryWrite takes turns with writeSome (it refuses where a write could
        // wait): the bytes stay in order either way.
        PipeReader reader(target.readFd());
        size_t sent = 0;
        // On the polled pipe the odd tries write nothing and an even one writes at most PIPE_BUF
        // bytes. With 4096 that makes 25 writes for 100000 bytes, so at least 49 tries; the cap of
        // 10000 ends a loop that makes no progress.
        for (int tries = 0; sent < payload.size() && tries < 10000; ++tries) {
            const DescriptorOutput::Outcome outcome =
                tries % 2 == 1
                    ? output->tryWrite(payload.data() + sent, payload.size() - sent)
                    : output->writeSome(payload.data() + sent, payload.size() - sent, 1s);
            ASSERT_NE(outcome.status, DescriptorOutput::Status::closed);
            ASSERT_NE(outcome.status, DescriptorOutput::Status::failed);
            // A waiting outcome has written 0, so the next try starts at the same offset.
            sent += outcome.written;
        }
        EXPECT_EQ(sent, payload.size());
        EXPECT_EQ(::fcntl(target.writeFd(), F_GETFL), flags);
        // The reopened pipe holds the write side open too, so the output must go as well as the
        // target's own end before the reader can see end of file.
        output.reset();
        target.closeWrite();
        EXPECT_EQ(reader.collect(), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, DescriptorOutputKinds,
                         ::testing::Values(KindCase{"reopened_pipe", Kind::reopenedPipe, true},
                                           KindCase{"polled_pipe", Kind::polledPipe, false},
                                           KindCase{"socket", Kind::socket, true}),
                         [](const auto& p) { return std::string(p.param.name); });

struct TargetCase {
    const char* name;
    Target target;
    bool neverWaits;
    DescriptorOutput::Status tried;  // what a tryWrite of a small block gives
    // The errno expected with closed or failed; 0 for the other two.
    int error;
};

void PrintTo(const TargetCase& c, std::ostream* os) {
    *os << c.name;
}

class DescriptorOutputTargets : public ::testing::TestWithParam<TargetCase> {};

// Only descriptors a write can never wait on are written by tryWrite; the
// others (a terminal can block on ^S) are refused without a write.
TEST_P(DescriptorOutputTargets, TryWriteOnlyWhereNoWriteCanWait) {
    const TargetCase& c = GetParam();
    AnyDescriptor target(c.target);
    ASSERT_GE(target.writeFd(), 0) << "could not open the descriptor";
    DescriptorOutput output(target.writeFd());
    EXPECT_EQ(output.neverWaits(), c.neverWaits);
    // Small enough for a pipe to take whole or not at all, so a successful write must report the
    // full size.
    const std::string block(640, 'x');
    const DescriptorOutput::Outcome outcome = output.tryWrite(block.data(), block.size());
    EXPECT_EQ(outcome.status, c.tried);
    EXPECT_EQ(outcome.error, c.error);
    if (outcome.status == DescriptorOutput::Status::wrote) {
        EXPECT_EQ(outcome.written, block.size());
        const std::string got = target.readBack(block.size(), 5s);
        // Nothing read back is accepted as well, since a device such as /dev/null keeps no bytes
        // to compare.
        EXPECT_TRUE(got.empty() || got == block) << got.size() << " bytes differ";
    } else {
        EXPECT_EQ(outcome.written, 0u);
        // A refused or failed write must leave nothing at the other end, not even part of the
        // block.
        EXPECT_EQ(target.readBack(1, 50ms), "");
    }
}

using Status = DescriptorOutput::Status;
// /dev/full never makes a write wait, yet fails it with ENOSPC, which maps to failed and not to
// closed. /dev/urandom is a memory device like /dev/null, but its minor number 9 is not among 3, 5
// and 7, so it counts as one that may wait.
INSTANTIATE_TEST_SUITE_P(
    Targets, DescriptorOutputTargets,
    ::testing::Values(TargetCase{"reopened_pipe", Target::reopenedPipe, true, Status::wrote, 0},
                      TargetCase{"socket", Target::socket, true, Status::wrote, 0},
                      TargetCase{"regular_file", Target::regularFile, true, Status::wrote, 0},
                      TargetCase{"dev_null", Target::devNull, true, Status::wrote, 0},
                      TargetCase{"dev_zero", Target::devZero, true, Status::wrote, 0},
                      TargetCase{"dev_full", Target::devFull, true, Status::failed, ENOSPC},
                      TargetCase{"pty", Target::pty, false, Status::waiting, 0},
                      TargetCase{"other_memory_device", Target::devUrandom, false, Status::waiting,
                                 0}),
    [](const auto& p) { return std::string(p.param.name); });

// A reader that went away comes back as EPIPE from tryWrite (the process
// would die of SIGPIPE otherwise), on a pipe and on a socket.
TEST(DescriptorOutput, TryWriteReportsTheReaderGone) {
    for (Kind kind : {Kind::reopenedPipe, Kind::socket}) {
        SCOPED_TRACE(kind == Kind::socket ? "socket" : "pipe");
        TestPipe pipe;
        // Stays at -1 in the pipe round, which makes the close at the end skip it.
        int sockets[2] = {-1, -1};
        int writeFd = pipe.writeFd();
        if (kind == Kind::socket) {
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
            writeFd = sockets[0];
        }
        DescriptorOutput output(writeFd);
        ASSERT_TRUE(output.neverWaits());
        // The reader leaves after the output is built, so it is the write that meets the loss and
        // not the reopening of the pipe.
        if (kind == Kind::socket) {
            ::close(sockets[1]);
        } else {
            pipe.closeRead();
        }
        const DescriptorOutput::Outcome outcome = output.tryWrite("x", 1);
        EXPECT_EQ(outcome.status, DescriptorOutput::Status::closed);
        EXPECT_EQ(outcome.error, EPIPE);
        if (sockets[0] >= 0) ::close(sockets[0]);
    }
}

}  // namespace
}  // namespace marrowfen
