/*
 * Checks that DescriptorOutput keeps its waits bounded and its bytes in order on a reopened pipe,
 * a polled pipe and a socket. FullDescriptor supplies a write end that is already full, so the
 * first writes have to wait, with a watchdog standing guard. Only after the wake has been seen
 * does a PipeReader start on the other end, and the test sends the payload and compares what
 * arrived.
 */
#include "platform/descriptor_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <memory>
#include <ostream>

#include "platform/test_pipe.h"

namespace marrowfen {
namespace {

using namespace std::chrono_literals;
using testing::PipeReader;
using testing::PipeWatchdog;
using testing::TestPipe;

enum class Kind { reopenedPipe, polledPipe, socket };

struct KindCase {
    const char* name;
    Kind kind;
    bool nonBlocking;
};

// googletest finds this by argument-dependent lookup and prints the name instead of the raw bytes
// of the case.
void PrintTo(const KindCase& c, std::ostream* os) {
    *os << c.name;
}

// A descriptor to write and the end to read it from, filled to the brim.
class FullDescriptor {
  public:
    explicit FullDescriptor(Kind kind) {
        if (kind != Kind::socket) {
            writeFd_ = pipe_.writeFd();
            readFd_ = pipe_.readFd();
            junk_ = pipe_.fill();
            return;
        }
        int sockets[2];
        // On failure writeFd_ stays -1, which the test's first assertion catches.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) return;
        writeFd_ = sockets[0];
        readFd_ = sockets[1];
        const int size = 4096;
        ::setsockopt(writeFd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
        const std::string page(512, '#');
        for (;;) {
            // MSG_DONTWAIT makes this one call non-blocking and leaves the descriptor's own flags
            // alone.
            const ssize_t n = ::send(writeFd_, page.data(), page.size(), MSG_DONTWAIT);
            if (n <= 0) break;
            junk_ += static_cast<size_t>(n);
        }
        sockets_ = true;
    }
    ~FullDescriptor() {
        closeWrite();
        if (sockets_) ::close(readFd_);
    }

    int writeFd() const { return writeFd_; }
    int readFd() const { return readFd_; }
    size_t junk() const { return junk_; }
    // Runs twice in the test, once by hand to give the reader its end of file and again from the
    // destructor. Setting writeFd_ to -1 keeps a socket from being closed a second time.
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
    const int flags = ::fcntl(target.writeFd(), F_GETFL);
    std::string expected(target.junk(), '#');
    std::string payload(100000, '\0');
    // A repeating alphabet makes a lost or misplaced piece show up: index 27 holds 'b'.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
    expected += payload;
    {
        auto output = std::make_unique<DescriptorOutput>(
            target.writeFd(), c.kind == Kind::polledPipe ? DescriptorOutput::Reopen::never
                                                         : DescriptorOutput::Reopen::pipes);
        EXPECT_EQ(output->nonBlocking(), c.nonBlocking);
        {
            PipeWatchdog watchdog(target.readFd());
            EXPECT_EQ(output->writeSome(payload.data(), 100, 20ms).status,
                      DescriptorOutput::Status::waiting);
            EXPECT_FALSE(output->waitWritable(20ms));
            std::thread waker([&] {
                std::this_thread::sleep_for(20ms);
                output->wake();
            });
            // The descriptor is still full, so a return well before 60 s comes from wake().
            EXPECT_EQ(output->writeSome(payload.data(), 100, 60s).status,
                      DescriptorOutput::Status::waiting);
            waker.join();
            EXPECT_FALSE(watchdog.disarm()) << "a write waited past its bound";
        }
        PipeReader reader(target.readFd());
        size_t sent = 0;
        // A call may write only part of the rest, or nothing, so the offset moves by what was
        // written. The cap on tries turns a stalled output into a failed check rather than an
        // endless loop.
        for (int tries = 0; sent < payload.size() && tries < 10000; ++tries) {
            const DescriptorOutput::Outcome outcome =
                output->writeSome(payload.data() + sent, payload.size() - sent, 1s);
            ASSERT_NE(outcome.status, DescriptorOutput::Status::closed);
            ASSERT_NE(outcome.status, DescriptorOutput::Status::failed);
            sent += outcome.written;
        }
        EXPECT_EQ(sent, payload.size());
        EXPECT_EQ(::fcntl(target.writeFd(), F_GETFL), flags);
        // The reader meets the end only once no write end is open, so the output goes first, with
        // any descriptor of its own, and then the target's.
        output.reset();
        target.closeWrite();
        EXPECT_EQ(reader.collect(), expected);
    }
}

// The last value of each case is what nonBlocking() must report. Test names may hold only letters,
// digits and underscores, hence the spelling of the names.
INSTANTIATE_TEST_SUITE_P(Kinds, DescriptorOutputKinds,
                         ::testing::Values(KindCase{"reopened_pipe", Kind::reopenedPipe, true},
                                           KindCase{"polled_pipe", Kind::polledPipe, false},
                                           KindCase{"socket", Kind::socket, true}),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace marrowfen
