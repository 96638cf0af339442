#include "descriptors/queued_line_writer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <sstream>

#include "support/test_pipe.h"

namespace marrowfen {
namespace {

using namespace std::chrono_literals;
using testing::PipeReader;
using testing::PipeWatchdog;
using testing::TestPipe;

std::string numberedLine(int i, size_t length = 40) {
    std::string line = "line " + std::to_string(i) + " ";
    line.resize(length - 1, '.');
    return line + "\n";
}

TEST(QueuedLineWriter, UnreadPipeHoldsNobodyUpAndLinesArriveInOrderLater) {
    TestPipe pipe;
    std::string expected(pipe.fill(), '#');
    auto writer = std::make_unique<QueuedLineWriter>(pipe.writeFd());
    {
        PipeWatchdog watchdog(pipe.readFd());
        for (int i = 0; i < 300; ++i) {
            writer->writeLine(numberedLine(i));
            writer->flush();
            expected += numberedLine(i);
        }
        // Longer than one atomic pipe write: goes out in pieces, still whole.
        const std::string longLine = std::string(10000, 'L') + "\n";
        writer->writeLine(longLine);
        expected += longLine;
        EXPECT_FALSE(writer->drainFor(50ms)) << "nothing can reach a full pipe";
        {
            // A second writer with lines queued, destroyed while the pipe
            // stays full: its lines are lost, its destructor does not wait.
            QueuedLineWriter abandoned(pipe.writeFd());
            abandoned.writeLine("never delivered\n");
        }
        EXPECT_FALSE(watchdog.disarm()) << "a call waited for the reader";
    }
    PipeReader reader(pipe.readFd());
    EXPECT_TRUE(writer->drainFor(20s));
    EXPECT_EQ(writer->droppedLines(), 0u);
    writer.reset();
    pipe.closeWrite();
    EXPECT_EQ(reader.collect(), expected);
}

struct DropCase {
    const char* name;
    QueuedLineWriter::Limits limits;
    size_t lineLength;
    int lines;
    int kept;
};

void PrintTo(const DropCase& c, std::ostream* os) {
    *os << c.name;
}

class QueuedLineWriterDrops : public ::testing::TestWithParam<DropCase> {};

// The reader is stalled for all the lines, so what survives is decided by the
// bound alone: the newest lines, after a note counting the older ones lost.
TEST_P(QueuedLineWriterDrops, OldestLinesGoAndTheNoteComesFirst) {
    const DropCase& c = GetParam();
    TestPipe pipe;
    std::string expected(pipe.fill(), '#');
    auto writer = std::make_unique<QueuedLineWriter>(pipe.writeFd(), c.limits);
    for (int i = 0; i < c.lines; ++i) writer->writeLine(numberedLine(i, c.lineLength));
    const uint64_t dropped = static_cast<uint64_t>(c.lines - c.kept);
    EXPECT_EQ(writer->droppedLines(), dropped);
    if (dropped > 0) expected += QueuedLineWriter::droppedNote(dropped);
    for (int i = c.lines - c.kept; i < c.lines; ++i) expected += numberedLine(i, c.lineLength);

    PipeReader reader(pipe.readFd());
    EXPECT_TRUE(writer->drainFor(20s));
    writer->writeLine("after\n");
    expected += "after\n";
    EXPECT_TRUE(writer->drainFor(20s));
    writer.reset();
    pipe.closeWrite();
    EXPECT_EQ(reader.collect(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Bounds, QueuedLineWriterDrops,
    ::testing::Values(DropCase{"within_the_line_bound", {3, 1 << 20}, 40, 3, 3},
                      DropCase{"past_the_line_bound", {3, 1 << 20}, 40, 10, 3},
                      DropCase{"one_past_the_line_bound", {3, 1 << 20}, 40, 4, 3},
                      DropCase{"past_the_byte_bound", {1000, 100}, 30, 10, 3},
                      DropCase{"byte_bound_exactly_full", {1000, 120}, 30, 10, 4},
                      DropCase{"a_line_longer_than_the_byte_bound", {1000, 100}, 150, 2, 0}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(QueuedLineWriter, DroppedNoteReadsAsOneLine) {
    EXPECT_EQ(QueuedLineWriter::droppedNote(1),
              "[LOG] 1 line dropped: standard error was not read\n");
    EXPECT_EQ(QueuedLineWriter::droppedNote(37),
              "[LOG] 37 lines dropped: standard error was not read\n");
}

// An idle writer sleeps until woken: a line dropped for its length must wake
// it, or the note waits for the next line or flush, however long that is.
TEST(QueuedLineWriter, LineTooLongToQueueIsNotedWithoutAFlush) {
    TestPipe pipe;
    QueuedLineWriter writer(pipe.writeFd(), QueuedLineWriter::Limits{1000, 100});
    // Once a line is out and the writer idle, it waits for a wake-up.
    writer.writeLine("first\n");
    ASSERT_TRUE(writer.drainFor(20s));
    std::string first(6, '\0');
    ASSERT_EQ(::read(pipe.readFd(), first.data(), first.size()), 6);
    writer.writeLine(numberedLine(1, 150));
    pollfd readable{pipe.readFd(), POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, 10000), 1) << "the note never came";
    const std::string note = QueuedLineWriter::droppedNote(1);
    std::string got(note.size(), '\0');
    ASSERT_EQ(::read(pipe.readFd(), got.data(), got.size()), static_cast<ssize_t>(note.size()));
    EXPECT_EQ(got, note);
}

// Two stalls: each note stands where its lines went missing, before the
// oldest line that survived.
TEST(QueuedLineWriter, EachNoteStandsWhereItsLinesWentMissing) {
    TestPipe pipe;
    const size_t junk = pipe.fill();
    // Lines too long to share a write: the one-page pipe holds one at a time.
    auto line = [](int i) { return numberedLine(i, 3000); };
    auto writer =
        std::make_unique<QueuedLineWriter>(pipe.writeFd(), QueuedLineWriter::Limits{3, 1 << 20});
    for (int i = 0; i < 6; ++i) writer->writeLine(line(i));  // 0-2 dropped, 3-5 queued
    std::string skipped(junk, '\0');
    size_t got = 0;
    while (got < junk) {
        const ssize_t n = ::read(pipe.readFd(), skipped.data() + got, junk - got);
        ASSERT_GT(n, 0);
        got += static_cast<size_t>(n);
    }
    // The note and line 3 fill the pipe again; lines 4 and 5 wait.
    const int firstWrite = static_cast<int>(QueuedLineWriter::droppedNote(3).size() + 3000);
    int pending = 0;
    for (int tries = 0; tries < 2000 && pending < firstWrite; ++tries) {
        std::this_thread::sleep_for(10ms);
        ::ioctl(pipe.readFd(), FIONREAD, &pending);
    }
    ASSERT_EQ(pending, firstWrite);
    writer->writeLine(line(6));
    writer->writeLine(line(7));  // drops line 4
    PipeReader reader(pipe.readFd());
    EXPECT_TRUE(writer->drainFor(20s));
    EXPECT_EQ(writer->droppedLines(), 4u);
    writer.reset();
    pipe.closeWrite();
    EXPECT_EQ(reader.collect(), QueuedLineWriter::droppedNote(3) + line(3) +
                                    QueuedLineWriter::droppedNote(1) + line(5) + line(6) + line(7));
}

enum class Gone { readerClosedFirst, readerClosedWhileFull, socketPeerClosed, notADescriptor };

struct GoneCase {
    const char* name;
    Gone how;
};

void PrintTo(const GoneCase& c, std::ostream* os) {
    *os << c.name;
}

class QueuedLineWriterGone : public ::testing::TestWithParam<GoneCase> {};

// A lost stderr: the lines go nowhere, nothing waits, and SIGPIPE (left at its
// default, which kills) is never raised.
TEST_P(QueuedLineWriterGone, LaterLinesAreNoOpsAndNothingDies) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Gone how = GetParam().how;
    auto run = [how] {
        ::signal(SIGPIPE, SIG_DFL);
        TestPipe pipe;
        int sockets[2] = {-1, -1};
        int fd = pipe.writeFd();
        switch (how) {
            case Gone::readerClosedFirst:
                pipe.closeRead();
                break;
            case Gone::readerClosedWhileFull:
                pipe.fill();
                break;
            case Gone::socketPeerClosed:
                ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets);
                ::close(sockets[1]);
                fd = sockets[0];
                break;
            case Gone::notADescriptor:
                fd = -1;
                break;
        }
        QueuedLineWriter writer(fd);
        for (int i = 0; i < 50; ++i) writer.writeLine(numberedLine(i));
        if (how == Gone::readerClosedWhileFull) {
            std::this_thread::sleep_for(50ms);  // let the writer wait on the full pipe
            pipe.closeRead();
        }
        if (!writer.drainFor(20s)) std::_Exit(2);
        for (int i = 0; i < 50; ++i) writer.writeLine(numberedLine(i));
        if (!writer.drainFor(20s)) std::_Exit(3);
        std::_Exit(0);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Descriptors, QueuedLineWriterGone,
                         ::testing::Values(GoneCase{"reader_closed_first", Gone::readerClosedFirst},
                                           GoneCase{"reader_closed_while_full",
                                                    Gone::readerClosedWhileFull},
                                           GoneCase{"socket_peer_closed", Gone::socketPeerClosed},
                                           GoneCase{"not_a_descriptor", Gone::notADescriptor}),
                         [](const auto& p) { return std::string(p.param.name); });

// Every kind of descriptor stderr can be gets the lines, and the writer never
// changes the flags others see on it.
TEST(QueuedLineWriter, DeliversToPipesSocketsAndFilesLeavingTheirFlags) {
    auto roundTrip = [](int writeFd, int readFd, bool seekable, const char* kind) {
        const int flags = ::fcntl(writeFd, F_GETFL);
        {
            QueuedLineWriter writer(writeFd);
            writer.writeLine("one\n");
            writer.writeLine("two\n");
            writer.writeLine("three\n");
            EXPECT_TRUE(writer.drainFor(20s)) << kind;
            EXPECT_EQ(::fcntl(writeFd, F_GETFL), flags) << kind;
        }
        std::string got(64, '\0');
        const ssize_t n = seekable ? ::pread(readFd, got.data(), got.size(), 0)
                                   : ::read(readFd, got.data(), got.size());
        got.resize(n > 0 ? static_cast<size_t>(n) : 0);
        EXPECT_EQ(got, "one\ntwo\nthree\n") << kind;
    };
    {
        TestPipe pipe(false);
        roundTrip(pipe.writeFd(), pipe.readFd(), false, "pipe");
    }
    {
        int sockets[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
        roundTrip(sockets[0], sockets[1], false, "socket");
        ::close(sockets[0]);
        ::close(sockets[1]);
    }
    {
        FILE* file = std::tmpfile();
        ASSERT_NE(file, nullptr);
        roundTrip(fileno(file), fileno(file), true, "file");
        std::fclose(file);
    }
}

TEST(QueuedLineWriter, ManyThreadsKeepEachLineWholeAndEachThreadInOrder) {
    constexpr int kThreads = 8;
    constexpr int kLines = 400;
    TestPipe pipe;
    PipeReader reader(pipe.readFd());
    {
        QueuedLineWriter writer(pipe.writeFd(), {100000, 64 << 20});
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&writer, t] {
                for (int i = 0; i < kLines; ++i) {
                    writer.writeLine("t" + std::to_string(t) + " " + std::to_string(i) + " " +
                                     std::string(static_cast<size_t>(20 + (i * 7) % 90), 'x') +
                                     "\n");
                    if (i % 50 == 0) writer.flush();
                }
            });
        }
        for (auto& thread : threads) thread.join();
        EXPECT_TRUE(writer.drainFor(20s));
        EXPECT_EQ(writer.droppedLines(), 0u);
    }
    pipe.closeWrite();
    std::istringstream text(reader.collect());
    std::vector<int> next(kThreads, 0);
    std::string line;
    int count = 0;
    while (std::getline(text, line)) {
        int t = -1;
        int i = -1;
        int used = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "t%d %d %n", &t, &i, &used), 2) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads) << line;
        EXPECT_EQ(i, next[t]) << "thread " << t;
        EXPECT_EQ(line.substr(static_cast<size_t>(used)),
                  std::string(static_cast<size_t>(20 + (i * 7) % 90), 'x'));
        next[t] = i + 1;
        ++count;
    }
    EXPECT_EQ(count, kThreads * kLines);
}

}  // namespace
}  // namespace marrowfen
