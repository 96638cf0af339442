#include "platform/stream_writer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <ostream>

#include "platform/test_pipe.h"

namespace marrowfen {
namespace {

using namespace std::chrono_literals;
using testing::PipeReader;
using testing::PipeWatchdog;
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
    uint64_t bytes = 0;   // mutex
    uint64_t frames = 0;  // mutex
    int reports = 0;      // mutex

    std::function<void(StreamDrop)> callback() {
        return [this](StreamDrop drop) {
            std::lock_guard lock(mutex);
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

enum class Gone { readerClosedFirst, readerClosedWhileFull, socketPeerClosed, notADescriptor };

struct GoneCase {
    const char* name;
    Gone how;
    int error;
};

void PrintTo(const GoneCase& c, std::ostream* os) {
    *os << c.name;
}

class StreamWriterGone : public ::testing::TestWithParam<GoneCase> {};

// The reader leaving is reported once, with its errno, and never as a SIGPIPE
// death (the disposition stays at its default, which kills).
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
        StreamWriter writer(fd, {64000, 2, 5000ms, {}, [&](int e) {
                                     error = e;
                                     ++calls;
                                 }});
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
        std::_Exit(calls == 1 ? 0 : 10 + calls);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(
    Descriptors, StreamWriterGone,
    ::testing::Values(GoneCase{"reader_closed_first", Gone::readerClosedFirst, EPIPE},
                      GoneCase{"reader_closed_while_full", Gone::readerClosedWhileFull, EPIPE},
                      GoneCase{"socket_peer_closed", Gone::socketPeerClosed, EPIPE},
                      GoneCase{"not_a_descriptor", Gone::notADescriptor, EBADF}),
    [](const auto& p) { return std::string(p.param.name); });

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
