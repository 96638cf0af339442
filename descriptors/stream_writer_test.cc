#include "descriptors/stream_writer.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <numeric>
#include <ostream>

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

// Byte at stream position p; 251 is prime, so a byte put at the wrong
// position in the ring shows.
uint8_t byteAt(uint64_t p) {
    return static_cast<uint8_t>(p % 251);
}

std::vector<uint8_t> streamBytes(uint64_t from, size_t size) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = byteAt(from + i);
    return bytes;
}

// Drops seen through the callback, from the writer thread.
struct DropLog {
    std::mutex mutex;
    uint64_t bytes = 0;        // mutex
    uint64_t frames = 0;       // mutex
    int reports = 0;           // mutex
    std::vector<uint64_t> at;  // mutex: where each report's gap sits

    std::function<void(StreamDrop)> callback() {
        return [this](StreamDrop drop) {
            std::lock_guard lock(mutex);
            at.push_back(drop.atFrame);
            bytes += drop.bytes;
            frames += drop.frames;
            ++reports;
        };
    }
};

struct RingCase {
    const char* name;
    size_t capacity;
    size_t frame;
    std::vector<size_t> writes;
    uint64_t keptFrom;  // the first stream position the reader gets
};

void PrintTo(const RingCase& c, std::ostream* os) {
    *os << c.name;
}

class StreamWriterRing : public ::testing::TestWithParam<RingCase> {};

// The reader is stalled for all the writes, so what survives is decided by
// the ring alone: the newest audio, cut on a frame boundary.
TEST_P(StreamWriterRing, KeepsTheNewestWholeFrames) {
    const RingCase& c = GetParam();
    TestPipe pipe;
    const size_t junk = pipe.fill();
    DropLog drops;
    auto writer = std::make_unique<StreamWriter>(
        pipe.writeFd(), StreamWriter::Options{c.capacity, c.frame, 5000ms, drops.callback(), {}});
    uint64_t total = 0;
    for (size_t size : c.writes) {
        const std::vector<uint8_t> block = streamBytes(total, size);
        writer->writeAll(block.data(), block.size());
        total += size;
    }
    EXPECT_EQ(writer->droppedBytes(), c.keptFrom);

    PipeReader reader(pipe.readFd());
    EXPECT_TRUE(writer->drainFor(20s));
    writer.reset();
    pipe.closeWrite();
    const std::string got = reader.collect();
    ASSERT_GE(got.size(), junk);
    const std::vector<uint8_t> audio(got.begin() + static_cast<ptrdiff_t>(junk), got.end());
    EXPECT_EQ(audio, streamBytes(c.keptFrom, static_cast<size_t>(total - c.keptFrom)));
    std::lock_guard lock(drops.mutex);
    EXPECT_EQ(drops.bytes, c.keptFrom);
    EXPECT_EQ(drops.frames, c.keptFrom / c.frame);
    EXPECT_EQ(drops.reports > 0, c.keptFrom > 0);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StreamWriterRing,
    ::testing::Values(RingCase{"fills_the_ring_exactly", 8, 2, {8}, 0},
                      RingCase{"wraps_after_dropping_one_frame", 8, 2, {6, 4}, 2},
                      RingCase{"one_write_larger_than_the_ring", 8, 2, {13}, 6},
                      RingCase{"odd_sized_writes_drop_whole_frames", 8, 2, {3, 3, 5}, 4},
                      RingCase{"wraps_many_times", 8, 2, {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3}, 26},
                      RingCase{"four_byte_frames", 12, 4, {10, 10}, 8},
                      RingCase{"ring_rounded_down_to_whole_frames", 9, 2, {10}, 2},
                      RingCase{"one_byte_frames", 5, 1, {7}, 2},
                      RingCase{"two_seconds_of_16k_audio", 64000, 2, std::vector<size_t>(250, 640),
                               96000}),
    [](const auto& p) { return std::string(p.param.name); });

// A gap is placed in what the reader got: after the frames before it, the
// frames of an earlier gap not counted.
TEST(StreamWriter, DropsSayWhereTheReaderLostAudio) {
    TestPipe pipe;
    DropLog drops;
    auto writer = std::make_unique<StreamWriter>(
        pipe.writeFd(), StreamWriter::Options{8, 2, 0ms, drops.callback(), {}});
    uint64_t total = 0;
    std::string got;
    auto write = [&](size_t size) {
        const std::vector<uint8_t> block = streamBytes(total, size);
        writer->writeAll(block.data(), block.size());
        total += size;
    };
    // Reads until the writer has nothing left and the pipe is empty.
    auto readAll = [&] {
        char buffer[8192];
        for (int round = 0; round < 2000; ++round) {
            pollfd readable{pipe.readFd(), POLLIN, 0};
            if (::poll(&readable, 1, 10) == 1) {
                const ssize_t n = ::read(pipe.readFd(), buffer, sizeof buffer);
                if (n > 0) got.append(buffer, static_cast<size_t>(n));
                continue;
            }
            if (writer->drainFor(0ms)) return;
        }
        ADD_FAILURE() << "the writer never ran dry";
    };
    write(6);  // frames 0-2 reach the reader
    readAll();
    for (int stall = 0; stall < 2; ++stall) {
        pipe.fill();
        write(12);  // two frames of them dropped
        readAll();
    }
    std::lock_guard lock(drops.mutex);
    EXPECT_EQ(drops.at, (std::vector<uint64_t>{3, 7})) << "got " << got.size() << " bytes";
}

// The recorder's audio thread and stop path must never wait for stdout: with
// a reader that stays stalled, writeAll returns, drainFor gives up at its
// bound and the destructor does not wait either.
TEST(StreamWriter, StalledReaderHoldsNobodyUp) {
    TestPipe pipe;
    pipe.fill();
    PipeWatchdog watchdog(pipe.readFd());
    {
        StreamWriter writer(pipe.writeFd(), {});
        const std::vector<uint8_t> block(640, 0x11);
        for (int i = 0; i < 500; ++i) writer.writeAll(block.data(), block.size());
        EXPECT_EQ(writer.droppedBytes(), 500u * 640u - 64000u);
        EXPECT_FALSE(writer.drainFor(50ms));
    }
    EXPECT_FALSE(watchdog.disarm()) << "a call waited for the reader";
}

// A stop settles the writer before its last line: a drop not yet due (the
// report interval has not passed) is reported then, not after that line.
TEST(StreamWriter, SettleReportsAPendingDropAtOnce) {
    TestPipe pipe;
    pipe.fill();
    PipeWatchdog watchdog(pipe.readFd());
    std::mutex mutex;
    uint64_t reported = 0;
    {
        StreamWriter::Options options;
        options.dropReportInterval = std::chrono::hours(1);
        options.onDropped = [&](StreamDrop drop) {
            std::lock_guard lock(mutex);
            reported += drop.bytes;
        };
        StreamWriter writer(pipe.writeFd(), options);
        const std::vector<uint8_t> block(640, 0x11);
        for (int i = 0; i < 200; ++i) writer.writeAll(block.data(), block.size());
        const uint64_t dropped = writer.settle(std::chrono::seconds(5));
        EXPECT_EQ(dropped, 200u * 640u - 64000u);
        std::lock_guard lock(mutex);
        EXPECT_EQ(reported, dropped);
    }
    EXPECT_FALSE(watchdog.disarm()) << "a call waited for the reader";
}

enum class Gone {
    readerClosedFirst,
    readerClosedAfterOpen,
    readerClosedWhileFull,
    socketPeerClosed,
    notADescriptor
};

// Whose write met the failure.
enum class Met { caller, writerThread, either };

struct GoneCase {
    const char* name;
    Gone how;
    int error;
    Met met;
};

void PrintTo(const GoneCase& c, std::ostream* os) {
    *os << c.name;
}

class StreamWriterGone : public ::testing::TestWithParam<GoneCase> {};

// The reader leaving is reported once, with its errno, and never as a SIGPIPE
// death (the disposition stays at its default, which kills). The report comes
// from the writer thread even when the caller's own write met the failure:
// the caller is the audio thread, and the report may start a stop.
TEST_P(StreamWriterGone, ReportsOnceAndLaterWritesAreNoOps) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const GoneCase c = GetParam();
    auto run = [c] {
        ::signal(SIGPIPE, SIG_DFL);
        TestPipe pipe;
        int sockets[2] = {-1, -1};
        int fd = pipe.writeFd();
        switch (c.how) {
            case Gone::readerClosedFirst:
                pipe.closeRead();
                break;
            case Gone::readerClosedAfterOpen:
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
        std::atomic<int> calls{0};
        std::atomic<int> error{0};
        std::atomic<bool> onCaller{false};
        const std::thread::id caller = std::this_thread::get_id();
        StreamWriter writer(fd, {64000, 2, 5000ms, {}, [&](int e) {
                                     error = e;
                                     if (std::this_thread::get_id() == caller) onCaller = true;
                                     ++calls;
                                 }});
        if (c.how == Gone::readerClosedAfterOpen) pipe.closeRead();
        const std::vector<uint8_t> block(640, 0x22);
        for (int i = 0; i < 20; ++i) writer.writeAll(block.data(), block.size());
        if (c.how == Gone::readerClosedWhileFull) {
            std::this_thread::sleep_for(50ms);  // let the writer wait on the full pipe
            pipe.closeRead();
        }
        if (!writer.drainFor(20s) || !writer.closed()) std::_Exit(2);
        for (int i = 0; i < 20; ++i) writer.writeAll(block.data(), block.size());
        if (!writer.drainFor(20s)) std::_Exit(3);
        // drainFor does not wait for the callback to finish.
        for (int tries = 0; tries < 2000 && calls == 0; ++tries) {
            std::this_thread::sleep_for(10ms);
        }
        if (error != c.error) std::_Exit(4);
        if (onCaller) std::_Exit(5);
        const bool byCaller = writer.writeCounts().writer == 0;
        if (c.met != Met::either && byCaller != (c.met == Met::caller)) std::_Exit(6);
        std::_Exit(calls == 1 ? 0 : 10 + calls);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(
    Descriptors, StreamWriterGone,
    // Whether a pipe whose reader has gone can be reopened depends on the
    // kernel; either way it is reported once.
    ::testing::Values(
        GoneCase{"reader_closed_first", Gone::readerClosedFirst, EPIPE, Met::either},
        GoneCase{"reader_closed_after_open", Gone::readerClosedAfterOpen, EPIPE, Met::caller},
        GoneCase{"reader_closed_while_full", Gone::readerClosedWhileFull, EPIPE, Met::writerThread},
        GoneCase{"socket_peer_closed", Gone::socketPeerClosed, EPIPE, Met::caller},
        GoneCase{"not_a_descriptor", Gone::notADescriptor, EBADF, Met::caller}),
    [](const auto& p) { return std::string(p.param.name); });

struct TargetCase {
    const char* name;
    Target target;
    bool direct;  // the caller writes itself, never the writer thread
};

void PrintTo(const TargetCase& c, std::ostream* os) {
    *os << c.name;
}

class StreamWriterTargets : public ::testing::TestWithParam<TargetCase> {};

// With room in the descriptor, a block goes out within writeAll where no
// write can wait, and through the writer thread elsewhere (a terminal).
TEST_P(StreamWriterTargets, WritesDirectlyOnlyWhereNoWriteCanWait) {
    const TargetCase& c = GetParam();
    AnyDescriptor target(c.target);
    ASSERT_GE(target.writeFd(), 0) << "could not open the descriptor";
    StreamWriter writer(target.writeFd(), {});
    uint64_t total = 0;
    for (int i = 0; i < 3; ++i) {
        const std::vector<uint8_t> block = streamBytes(total, 640);
        writer.writeAll(block.data(), block.size());
        total += block.size();
        // Nothing is left queued once a direct write returns.
        if (c.direct) {
            EXPECT_TRUE(writer.drainFor(0ms));
        }
    }
    EXPECT_TRUE(writer.drainFor(20s));
    const StreamWriter::WriteCounts counts = writer.writeCounts();
    EXPECT_EQ(counts.direct, c.direct ? 3u : 0u);
    if (c.direct) {
        EXPECT_EQ(counts.writer, 0u);
    } else {
        EXPECT_GE(counts.writer, 1u);
    }
    const std::string got = target.readBack(total, 5s);
    if (!got.empty()) {  // the devices keep nothing
        EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()), streamBytes(0, total));
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, StreamWriterTargets,
                         ::testing::Values(TargetCase{"pipe", Target::reopenedPipe, true},
                                           TargetCase{"socket", Target::socket, true},
                                           TargetCase{"regular_file", Target::regularFile, true},
                                           TargetCase{"dev_null", Target::devNull, true},
                                           TargetCase{"pty", Target::pty, false}),
                         [](const auto& p) { return std::string(p.param.name); });

// A stream byte that depends on all of its position, so that a frame found
// at the wrong place, torn or shifted, does not match by chance.
uint8_t mixedByteAt(uint64_t p) {
    return static_cast<uint8_t>((p * 0x9E3779B97F4A7C15ull) >> 56);
}

// Checks that `got` is the stream written (`total` bytes of mixedByteAt) in
// order, in whole frames, less whole frames dropped; returns the frames it
// skipped, or a failure naming the first frame it could not place.
::testing::AssertionResult wholeFramesInOrder(const std::string& got, uint64_t total, size_t frame,
                                              uint64_t& skipped) {
    auto matches = [&](size_t at, uint64_t position) {
        for (size_t j = 0; j < frame; ++j) {
            if (static_cast<uint8_t>(got[at + j]) != mixedByteAt(position + j)) return false;
        }
        return true;
    };
    if (got.size() % frame != 0) {
        return ::testing::AssertionFailure() << got.size() << " bytes: a frame was torn";
    }
    skipped = 0;
    uint64_t position = 0;
    for (size_t at = 0; at < got.size(); at += frame) {
        uint64_t found = position;
        while (found + frame <= total && !matches(at, found)) found += frame;
        if (found + frame > total) {
            return ::testing::AssertionFailure()
                   << "received frame " << at / frame << " is not in the stream after position "
                   << position;
        }
        skipped += (found - position) / frame;
        position = found + frame;
    }
    if (position != total) {
        return ::testing::AssertionFailure()
               << "the stream ends at " << position << ", not " << total;
    }
    return ::testing::AssertionSuccess();
}

struct FillCase {
    const char* name;
    int pipeSize;  // asked of F_SETPIPE_SZ; the kernel rounds it up to pages
    size_t prefill;
    size_t frame;
    std::vector<size_t> writes;
    size_t capacity;
    // The write the pipe cuts short stops inside a frame (Linux merges the
    // tail of a write past a page into the last page first).
    bool cutInsideAFrame;
};

void PrintTo(const FillCase& c, std::ostream* os) {
    *os << c.name;
}

class StreamWriterPipeFills : public ::testing::TestWithParam<FillCase> {};

// The pipe fills during the writes (the reader is stalled until they are
// done): what it did not take is queued and follows in order, whole frames
// only, nothing lost but whole frames the ring had no room for.
TEST_P(StreamWriterPipeFills, RestIsQueuedInOrderAndFramesStayWhole) {
    const FillCase& c = GetParam();
    TestPipe pipe(false);
    ASSERT_GE(::fcntl(pipe.writeFd(), F_SETPIPE_SZ, c.pipeSize), c.pipeSize);
    const std::string junk(c.prefill, '#');
    ASSERT_EQ(::write(pipe.writeFd(), junk.data(), junk.size()), static_cast<ssize_t>(junk.size()));
    DropLog drops;
    auto writer = std::make_unique<StreamWriter>(
        pipe.writeFd(), StreamWriter::Options{c.capacity, c.frame, 5000ms, drops.callback(), {}});
    uint64_t total = 0;
    uint64_t directBeforeFull = 0;  // the writes up to the one the pipe cut short
    for (size_t size : c.writes) {
        std::vector<uint8_t> block(size);
        for (size_t i = 0; i < size; ++i) block[i] = mixedByteAt(total + i);
        writer->writeAll(block.data(), block.size());
        total += size;
        if (directBeforeFull > 0) continue;
        int inPipe = 0;
        ASSERT_EQ(::ioctl(pipe.readFd(), FIONREAD, &inPipe), 0);
        const uint64_t taken = static_cast<uint64_t>(inPipe) - c.prefill;
        if (taken < total) {
            directBeforeFull = writer->writeCounts().direct;
            EXPECT_EQ(taken % c.frame != 0, c.cutInsideAFrame) << "the pipe took " << taken;
        }
    }
    ASSERT_GT(directBeforeFull, 0u) << "the pipe never filled";
    EXPECT_EQ(writer->droppedBytes() == 0, total <= c.capacity);

    PipeReader reader(pipe.readFd());
    EXPECT_TRUE(writer->drainFor(20s));
    const StreamWriter::WriteCounts counts = writer->writeCounts();
    EXPECT_EQ(counts.direct, directBeforeFull) << "a block overtook the queue";
    EXPECT_GE(counts.writer, 1u);
    const uint64_t dropped = writer->droppedBytes();
    writer.reset();
    pipe.closeWrite();
    const std::string got = reader.collect();
    ASSERT_GE(got.size(), c.prefill);
    EXPECT_EQ(got.substr(0, c.prefill), junk);
    uint64_t skipped = 0;
    EXPECT_TRUE(wholeFramesInOrder(got.substr(c.prefill), total, c.frame, skipped));
    EXPECT_EQ(skipped * c.frame, dropped);
    std::lock_guard lock(drops.mutex);
    EXPECT_EQ(drops.bytes, dropped);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StreamWriterPipeFills,
    ::testing::Values(
        FillCase{"block_larger_than_the_pipe", 1, 0, 2, {6000, 640, 640}, 64000, false},
        FillCase{"small_blocks_behind_an_odd_prefill", 5000, 333, 2, std::vector<size_t>(20, 640),
                 64000, false},
        FillCase{"write_ends_inside_a_six_byte_frame", 1, 1, 6, {6000, 600}, 64000, true},
        FillCase{"write_ends_inside_a_three_byte_frame", 1, 2, 3, {4500, 4500}, 64000, true},
        FillCase{"frame_broken_off_then_the_ring_overflows", 1, 1, 6, {6000, 600, 600}, 60, true},
        FillCase{"four_byte_frames_in_an_odd_sized_pipe",
                 12345,
                 7,
                 4,
                 {20000, 4, 20000, 10000},
                 64000,
                 false}),
    [](const auto& p) { return std::string(p.param.name); });

// While audio is queued for the writer thread, later blocks queue behind it
// without a write of their own; once the queue is out, writes are direct
// again.
TEST(StreamWriter, QueuedAudioGoesFirstThenWritesAreDirectAgain) {
    TestPipe pipe(false);
    const size_t junk = pipe.fill();
    auto writer = std::make_unique<StreamWriter>(pipe.writeFd(), StreamWriter::Options{});
    uint64_t total = 0;
    auto write = [&] {
        const std::vector<uint8_t> block = streamBytes(total, 640);
        writer->writeAll(block.data(), block.size());
        total += block.size();
    };
    write();  // the pipe is full: tried, then queued
    EXPECT_EQ(writer->writeCounts().direct, 1u);
    write();
    EXPECT_EQ(writer->writeCounts().direct, 1u) << "a block tried to overtake the queue";
    EXPECT_FALSE(writer->drainFor(0ms));
    // Room for a few blocks; the writer thread sends the queue.
    std::string got(8192, '\0');
    ASSERT_EQ(::read(pipe.readFd(), got.data(), got.size()), 8192);
    ASSERT_TRUE(writer->drainFor(20s));
    EXPECT_GE(writer->writeCounts().writer, 1u);
    write();
    EXPECT_TRUE(writer->drainFor(0ms));
    EXPECT_EQ(writer->writeCounts().direct, 2u);

    PipeReader reader(pipe.readFd());
    writer.reset();
    pipe.closeWrite();
    got += reader.collect();
    ASSERT_EQ(got.size(), junk + total);
    EXPECT_EQ(got.substr(0, junk), std::string(junk, '#'));
    EXPECT_EQ(std::vector<uint8_t>(got.begin() + static_cast<ptrdiff_t>(junk), got.end()),
              streamBytes(0, total));
}

// The audio thread writes while the reader takes turns reading and stalling,
// so blocks go out directly, queue up and drain, over and over: the reader
// gets the stream byte for byte (the ring is large enough to drop nothing).
TEST(StreamWriter, DirectAndQueuedWritesKeepTheStreamInOrder) {
    constexpr size_t kBlock = 640;
    constexpr int kBlocks = 3000;
    TestPipe pipe;
    std::atomic<int> blocksWritten{0};
    std::string got;  // reader thread until joined
    std::thread reader([&] {
        // Stalled until the pipe must have filled, so the queue is used.
        for (int tries = 0; tries < 2000 && blocksWritten < 20; ++tries) {
            std::this_thread::sleep_for(1ms);
        }
        char buffer[4096];
        for (int reads = 1;; ++reads) {
            pollfd pfd{pipe.readFd(), POLLIN, 0};
            if (::poll(&pfd, 1, 20000) <= 0) break;
            const ssize_t n = ::read(pipe.readFd(), buffer, sizeof buffer);
            if (n <= 0) break;
            got.append(buffer, static_cast<size_t>(n));
            if (reads % 4 == 0) std::this_thread::sleep_for(1ms);
        }
    });
    auto writer = std::make_unique<StreamWriter>(
        pipe.writeFd(), StreamWriter::Options{kBlock * kBlocks, 2, 5000ms, {}, {}});
    std::thread audio([&] {
        uint64_t total = 0;
        for (int b = 0; b < kBlocks; ++b) {
            const std::vector<uint8_t> block = streamBytes(total, kBlock);
            writer->writeAll(block.data(), block.size());
            total += kBlock;
            ++blocksWritten;
            if (b % 2 == 1) std::this_thread::sleep_for(100us);
        }
    });
    audio.join();
    EXPECT_TRUE(writer->drainFor(20s));
    EXPECT_EQ(writer->droppedBytes(), 0u);
    const StreamWriter::WriteCounts counts = writer->writeCounts();
    EXPECT_GE(counts.direct, 1u);
    EXPECT_GE(counts.writer, 1u);
    writer.reset();
    pipe.closeWrite();
    reader.join();
    EXPECT_EQ(got.size(), kBlock * kBlocks);
    EXPECT_TRUE(std::vector<uint8_t>(got.begin(), got.end()) == streamBytes(0, kBlock * kBlocks))
        << "the stream is out of order";
    RecordProperty("direct_writes", std::to_string(counts.direct));
    RecordProperty("writer_thread_writes", std::to_string(counts.writer));
}

// An audio thread racing a reader that keeps falling behind: whatever is
// dropped, every frame arrives whole, in order, and every byte is either
// delivered or counted as dropped.
TEST(StreamWriter, LaggingReaderGetsWholeFramesInOrder) {
    // Frame k is {k, ~k} (k mod 256): a stream shifted by one byte breaks the
    // pairing.
    constexpr size_t kFramesPerBlock = 160;
    constexpr int kBlocks = 3000;
    TestPipe pipe;
    PipeReader reader(pipe.readFd(), 200us);
    DropLog drops;
    uint64_t written = 0;
    {
        StreamWriter writer(pipe.writeFd(), {4000, 2, 1ms, drops.callback(), {}});
        std::thread audio([&] {
            std::vector<uint8_t> block(kFramesPerBlock * 2);
            uint64_t frame = 0;
            for (int b = 0; b < kBlocks; ++b) {
                for (size_t i = 0; i < kFramesPerBlock; ++i, ++frame) {
                    block[2 * i] = static_cast<uint8_t>(frame);
                    block[2 * i + 1] = static_cast<uint8_t>(~frame);
                }
                writer.writeAll(block.data(), block.size());
                written += block.size();
            }
        });
        audio.join();
        EXPECT_TRUE(writer.drainFor(20s));
        EXPECT_EQ(writer.droppedBytes() % 2, 0u);
    }
    pipe.closeWrite();
    const std::string got = reader.collect();
    ASSERT_EQ(got.size() % 2, 0u);
    size_t broken = 0;
    for (size_t i = 0; i < got.size(); i += 2) {
        if (static_cast<uint8_t>(got[i + 1]) != static_cast<uint8_t>(~got[i])) ++broken;
    }
    EXPECT_EQ(broken, 0u) << "frames split by a drop";
    std::lock_guard lock(drops.mutex);
    EXPECT_EQ(got.size() + drops.bytes, written);
}

// Steady streaming to a reader that keeps up loses nothing.
TEST(StreamWriter, ReaderThatKeepsUpGetsEveryByte) {
    TestPipe pipe;
    PipeReader reader(pipe.readFd());
    uint64_t total = 0;
    {
        StreamWriter writer(pipe.writeFd(), {1 << 20, 2, 5000ms, {}, {}});
        for (int i = 0; i < 200; ++i) {
            const std::vector<uint8_t> block = streamBytes(total, 640);
            writer.writeAll(block.data(), block.size());
            total += block.size();
        }
        EXPECT_TRUE(writer.drainFor(20s));
        EXPECT_EQ(writer.droppedBytes(), 0u);
    }
    pipe.closeWrite();
    const std::string got = reader.collect();
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end()), streamBytes(0, total));
}

}  // namespace
}  // namespace marrowfen
