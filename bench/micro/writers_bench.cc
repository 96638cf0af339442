// What a caller pays to hand a line to stderr or a PCM block to stdout, with
// the reader keeping up and with the reader stalled, for the queued writers
// and the direct ones they replace. Counters: allocs_per_call (heap
// allocations made during the timed calls, per call) and max_us (the slowest
// single call); for the queued writers dropped_share, the part dropped: the
// loop hands over far faster than any pipe drains, so most of it goes.
// The StreamWriterPath rows compare the stream's direct writes with the
// writer thread alone.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "descriptors/console.h"
#include "descriptors/queued_line_writer.h"
#include "descriptors/stream_writer.h"

namespace {
std::atomic<int64_t> gAllocations{0};
}  // namespace

// Counts every allocation; GCC takes the malloc/free pair for a mismatch once
// it inlines them.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}

namespace marrowfen {
namespace {

// A pipe whose reader either drains it on a thread of its own or never reads
// (stalled: it is filled up front).
class BenchPipe {
  public:
    explicit BenchPipe(bool drained) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
        read_ = fds[0];
        write_ = fds[1];
        if (drained) {
            reader_ = std::thread([this] {
                char buffer[65536];
                while (!stop_.load()) {
                    pollfd pfd{read_, POLLIN, 0};
                    if (::poll(&pfd, 1, 20) > 0 && ::read(read_, buffer, sizeof buffer) <= 0) break;
                }
            });
        } else {
            ::fcntl(write_, F_SETFL, O_NONBLOCK);
            const std::string page(4096, '#');
            while (::write(write_, page.data(), page.size()) > 0) {
            }
            ::fcntl(write_, F_SETFL, 0);
        }
    }
    ~BenchPipe() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
        ::close(read_);
        ::close(write_);
    }
    int writeFd() const { return write_; }

  private:
    int read_ = -1;
    int write_ = -1;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

template <typename Call>
void timeCalls(benchmark::State& state, Call&& call) {
    int64_t slowest = 0;
    const int64_t before = gAllocations.load();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        call();
        const auto took = std::chrono::steady_clock::now() - start;
        slowest = std::max<int64_t>(slowest, std::chrono::nanoseconds(took).count());
    }
    const int64_t allocations = gAllocations.load() - before;
    state.counters["allocs_per_call"] =
        static_cast<double>(allocations) / static_cast<double>(state.iterations());
    state.counters["max_us"] = static_cast<double>(slowest) / 1000.0;
}

// 20 ms of 16 kHz mono s16, the stream's usual block.
const std::vector<uint8_t> kBlock(640, 0x5a);
const std::string kLine = "Stream: first PCM chunk 320 frames (from 1024 @ 48000Hz -> 16kHz)\n";

void BM_StreamWriter(benchmark::State& state) {
    BenchPipe pipe(state.range(0) != 0);
    StreamWriter writer(pipe.writeFd(), {});
    timeCalls(state, [&] { writer.writeAll(kBlock.data(), kBlock.size()); });
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBlock.size()));
    state.counters["dropped_share"] =
        static_cast<double>(writer.droppedBytes()) /
        static_cast<double>(state.iterations() * static_cast<int64_t>(kBlock.size()));
}
BENCHMARK(BM_StreamWriter)->ArgName("drained")->Arg(1)->Arg(0);

// Only with a reader that keeps up: a stalled one would block it for good.
void BM_FdByteSink(benchmark::State& state) {
    BenchPipe pipe(true);
    FdByteSink sink(pipe.writeFd());
    timeCalls(state, [&] { sink.writeAll(kBlock.data(), kBlock.size()); });
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBlock.size()));
}
BENCHMARK(BM_FdByteSink);

void BM_QueuedLineWriter(benchmark::State& state) {
    BenchPipe pipe(state.range(0) != 0);
    QueuedLineWriter writer(pipe.writeFd());
    timeCalls(state, [&] { writer.writeLine(kLine); });
    state.counters["dropped_share"] =
        static_cast<double>(writer.droppedLines()) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_QueuedLineWriter)->ArgName("drained")->Arg(1)->Arg(0);

void BM_FdLineSink(benchmark::State& state) {
    BenchPipe pipe(true);
    FdLineSink sink(pipe.writeFd());
    timeCalls(state, [&] { sink.writeLine(kLine); });
}
BENCHMARK(BM_FdLineSink);

// At the stream's pace rather than flat out: one call per millisecond to a
// reader that keeps up, timing the call alone. Nothing is dropped, so this is
// the hand-over path, waking the writer included.
template <typename Call>
void timePacedCalls(benchmark::State& state, Call&& call) {
    int64_t slowest = 0;
    const int64_t before = gAllocations.load();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        call();
        const auto took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(std::chrono::duration<double>(took).count());
        slowest = std::max<int64_t>(slowest, std::chrono::nanoseconds(took).count());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    state.counters["allocs_per_call"] =
        static_cast<double>(gAllocations.load() - before) / static_cast<double>(state.iterations());
    state.counters["max_us"] = static_cast<double>(slowest) / 1000.0;
}

void BM_StreamWriterPaced(benchmark::State& state) {
    BenchPipe pipe(true);
    StreamWriter writer(pipe.writeFd(), {});
    timePacedCalls(state, [&] { writer.writeAll(kBlock.data(), kBlock.size()); });
    if (writer.droppedBytes() != 0) state.SkipWithError("audio was dropped");
}
BENCHMARK(BM_StreamWriterPaced)->UseManualTime()->Iterations(3000);

double cpuSeconds(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// StreamWriter with its direct writes (direct:1) or with every block handed to
// the writer thread (direct:0), into a pipe another thread drains; flat out,
// and at one call per millisecond. Counters beside the call's own time, per
// call: caller_cpu_us, the calling thread's CPU time (paced, its sleeps'
// wake-ups included), others_cpu_us, the rest of the process (the writer
// thread, which the call's own time leaves out, and the reader, the same
// either way); and direct_share, the calls written directly.
void streamWriterPath(benchmark::State& state, bool paced) {
    BenchPipe pipe(true);
    StreamWriter::Options options;
    options.directWrites = state.range(0) != 0;
    auto writer = std::make_unique<StreamWriter>(pipe.writeFd(), std::move(options));
    const double processBefore = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const double callerBefore = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    auto call = [&] { writer->writeAll(kBlock.data(), kBlock.size()); };
    if (paced) {
        timePacedCalls(state, call);
    } else {
        timeCalls(state, call);
    }
    writer->drainFor(std::chrono::seconds(2));
    const double caller = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - callerBefore;
    const double process = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - processBefore;
    const double calls = static_cast<double>(state.iterations());
    state.counters["caller_cpu_us"] = caller * 1e6 / calls;
    state.counters["others_cpu_us"] = (process - caller) * 1e6 / calls;
    state.counters["direct_share"] = static_cast<double>(writer->writeCounts().direct) / calls;
    state.counters["dropped_share"] =
        static_cast<double>(writer->droppedBytes()) / (calls * static_cast<double>(kBlock.size()));
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBlock.size()));
}

void BM_StreamWriterPath(benchmark::State& state) {
    streamWriterPath(state, false);
}
BENCHMARK(BM_StreamWriterPath)->ArgName("direct")->Arg(1)->Arg(0);

void BM_StreamWriterPathPaced(benchmark::State& state) {
    streamWriterPath(state, true);
}
BENCHMARK(BM_StreamWriterPathPaced)
    ->ArgName("direct")
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Iterations(3000);

void BM_FdByteSinkPaced(benchmark::State& state) {
    BenchPipe pipe(true);
    FdByteSink sink(pipe.writeFd());
    timePacedCalls(state, [&] { sink.writeAll(kBlock.data(), kBlock.size()); });
}
BENCHMARK(BM_FdByteSinkPaced)->UseManualTime()->Iterations(3000);

void BM_QueuedLineWriterPaced(benchmark::State& state) {
    BenchPipe pipe(true);
    QueuedLineWriter writer(pipe.writeFd());
    timePacedCalls(state, [&] { writer.writeLine(kLine); });
    if (writer.droppedLines() != 0) state.SkipWithError("lines were dropped");
}
BENCHMARK(BM_QueuedLineWriterPaced)->UseManualTime()->Iterations(3000);

void BM_FdLineSinkPaced(benchmark::State& state) {
    BenchPipe pipe(true);
    FdLineSink sink(pipe.writeFd());
    timePacedCalls(state, [&] { sink.writeLine(kLine); });
}
BENCHMARK(BM_FdLineSinkPaced)->UseManualTime()->Iterations(3000);

}  // namespace
}  // namespace marrowfen

BENCHMARK_MAIN();
