// Input frames per second through the recording path, set against a plain
// memcpy of the same input: a stereo 1024-frame block at 48 kHz, as capture
// delivers it. items_per_second counts input frames; the run ends with each
// benchmark's rate as a fraction of memcpy's, and the cost of each carried
// resampling (dsp/resampler.h) against the per-block form it replaces.

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include "sink/pcm_stream_sink.h"
#include "sink/wav_file_sink.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <numbers>
#include <string>
#include <variant>
#include <vector>

#include "capture/scripted/scripted_capture.h"
#include "dsp/aligned_sources.h"
#include "dsp/int16.h"
#include "dsp/resampler.h"
#include "file/audio_file.h"
#include "reference/block_resample.h"
#include "session/audio_recorder.h"

namespace marrowfen {
namespace {

constexpr double kInputRate = 48000.0;
constexpr uint32_t kChannels = 2;
constexpr uint32_t kFrames = 1024;

// Audio-like input: two detuned tones, loud enough after the gain for the
// knee and the clamp to come into play.
std::vector<std::vector<float>> inputChannels() {
    std::vector<std::vector<float>> channels(kChannels, std::vector<float>(kFrames));
    for (uint32_t c = 0; c < kChannels; ++c) {
        for (uint32_t i = 0; i < kFrames; ++i) {
            const double t = static_cast<double>(i) / kInputRate;
            channels[c][i] =
                static_cast<float>(0.25 * std::sin(2.0 * std::numbers::pi * (440.0 + 3.0 * c) * t));
        }
    }
    return channels;
}

void setInputFrames(benchmark::State& state, int64_t blocks) {
    state.SetItemsProcessed(blocks * kFrames);
    state.SetBytesProcessed(blocks * kFrames * kChannels * static_cast<int64_t>(sizeof(float)));
}

// The copies land half a page away from their sources: a destination a
// whole number of pages off would stall on false store-to-load aliasing and
// flatter every ratio against it.
float* halfPageAway(std::vector<float>& storage, const float* source) {
    constexpr uintptr_t kPage = 4096;
    const auto base = reinterpret_cast<uintptr_t>(storage.data());
    const auto want = (reinterpret_cast<uintptr_t>(source) + kPage / 2) % kPage;
    const uintptr_t skip = (want + kPage - base % kPage) % kPage;
    return storage.data() + skip / sizeof(float);
}

void BM_Memcpy(benchmark::State& state) {
    const auto in = inputChannels();
    std::vector<std::vector<float>> storage(kChannels, std::vector<float>(kFrames + 1024));
    float* copy[kChannels];
    for (uint32_t c = 0; c < kChannels; ++c) copy[c] = halfPageAway(storage[c], in[c].data());
    for (auto _ : state) {
        for (uint32_t c = 0; c < kChannels; ++c) {
            benchmark::DoNotOptimize(in[c].data());
            std::memcpy(copy[c], in[c].data(), kFrames * sizeof(float));
            benchmark::DoNotOptimize(copy[c]);
        }
        benchmark::ClobberMemory();
    }
    setInputFrames(state, state.iterations());
}
BENCHMARK(BM_Memcpy);

// (a) The sample arithmetic alone: channel mean, positions, interpolation,
// shaping; each block on its own, then with the time base carried.
void BM_Resample_per_block(benchmark::State& state) {
    const auto in = inputChannels();
    const float* pointers[kChannels] = {in[0].data(), in[1].data()};
    const InputBlock block{pointers, kChannels, kFrames, kInputRate};
    const double ratio = WavFileSink::kSampleRate / kInputRate;
    std::vector<float> out(static_cast<size_t>(outputFrameCount(ratio, kFrames)));
    std::vector<float> scratch;
    for (auto _ : state) {
        benchmark::DoNotOptimize(pointers);
        resampleBlock(block, ratio, out.data(), out.size(), scratch);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    setInputFrames(state, state.iterations());
}
BENCHMARK(BM_Resample_per_block);

void BM_Resample_carried(benchmark::State& state) {
    const auto in = inputChannels();
    const float* pointers[kChannels] = {in[0].data(), in[1].data()};
    const InputBlock block{pointers, kChannels, kFrames, kInputRate};
    Resampler resampler(WavFileSink::kSampleRate);
    for (auto _ : state) {
        benchmark::DoNotOptimize(pointers);
        const auto out = resampler.process(block);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    setInputFrames(state, state.iterations());
}
BENCHMARK(BM_Resample_carried);

// With --mic: the output block as above and the microphone's 1024 frames of
// mono beside it, on two channels of the output's timeline (the microphone
// read by interpolation at the drift follower's step); against
// BM_Resample_carried, the same output alone.
void BM_Aligned_two_sources(benchmark::State& state) {
    const auto in = inputChannels();
    const float* pointers[kChannels] = {in[0].data(), in[1].data()};
    const InputBlock output{pointers, kChannels, kFrames, kInputRate};
    const InputBlock microphone{pointers, 1, kFrames, kInputRate};
    AlignedSources sources(ResamplerChoice{.microphone = MicrophoneUse::ownChannel},
                           WavFileSink::kSampleRate);
    double at = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(pointers);
        at += kFrames / kInputRate;
        const auto fromMicrophone = sources.addMicrophone(microphone, at + 0.002);
        benchmark::DoNotOptimize(fromMicrophone.data());
        const auto out = sources.addOutput(output, at);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    setInputFrames(state, state.iterations());
}
BENCHMARK(BM_Aligned_two_sources);

// The stream's arithmetic: resampling to 16 kHz and the 16-bit bytes.
void BM_Stream_per_block(benchmark::State& state) {
    const auto in = inputChannels();
    const float* pointers[kChannels] = {in[0].data(), in[1].data()};
    const InputBlock block{pointers, kChannels, kFrames, kInputRate};
    const double ratio = PcmStreamSink::kSampleRate / kInputRate;
    std::vector<float> samples(static_cast<size_t>(outputFrameCount(ratio, kFrames)));
    std::vector<float> scratch;
    std::vector<uint8_t> bytes(2 * samples.size());
    for (auto _ : state) {
        benchmark::DoNotOptimize(pointers);
        resampleBlock(block, ratio, samples.data(), samples.size(), scratch);
        for (size_t j = 0; j < samples.size(); ++j) {
            const auto u = static_cast<uint16_t>(static_cast<int16_t>(samples[j] * 32767.0f));
            bytes[2 * j] = static_cast<uint8_t>(u & 0xff);
            bytes[2 * j + 1] = static_cast<uint8_t>(u >> 8);
        }
        benchmark::DoNotOptimize(bytes.data());
        benchmark::ClobberMemory();
    }
    setInputFrames(state, state.iterations());
}
BENCHMARK(BM_Stream_per_block);

void BM_Stream_carried(benchmark::State& state) {
    const auto in = inputChannels();
    const float* pointers[kChannels] = {in[0].data(), in[1].data()};
    const InputBlock block{pointers, kChannels, kFrames, kInputRate};
    Resampler resampler(PcmStreamSink::kSampleRate);
    std::vector<uint8_t> bytes(2 * 342);
    for (auto _ : state) {
        benchmark::DoNotOptimize(pointers);
        const auto samples = resampler.process(block);
        toInt16LittleEndian(samples.data(), samples.size(), bytes.data());
        benchmark::DoNotOptimize(bytes.data());
        benchmark::ClobberMemory();
    }
    setInputFrames(state, state.iterations());
}
BENCHMARK(BM_Stream_carried);

class NullLines final : public LineSink {
  public:
    void writeLine(std::string_view) override {}
};

class NullBytes final : public ByteSink {
  public:
    void writeAll(const uint8_t*, size_t) override {}
};

// A recorder on the scripted capture service, recording into a fresh file in
// a scratch directory (tmpfs when there is one, so the disk does not set the
// pace). The calling thread plays the main thread.
class Rig {
  public:
    explicit Rig(const std::filesystem::path& dir)
        : path_((dir / "bench.wav").string()),
          tasks_(std::make_unique<TaskPool>(2)),
          capture_(std::make_unique<ScriptedCaptureService>(ScriptedCaptureService::Script{})) {
        RecorderServices services{*capture_, mainQueue_, *tasks_, log_, out_, [](int) {}};
        recorder_ = std::make_shared<AudioRecorder>(services, path_);
        ok_ = !recorder_->warmUp();
        recorder_->startRecording();
    }
    ~Rig() {
        capture_->drainDeliveries();
        tasks_.reset();
        recorder_.reset();
        capture_.reset();
        std::filesystem::remove(path_);
    }
    bool ok() const { return ok_; }
    AudioRecorder& recorder() { return *recorder_; }
    ScriptedCaptureService& capture() { return *capture_; }

  private:
    std::string path_;
    NullLines log_;
    NullBytes out_;
    MainQueue mainQueue_;
    std::unique_ptr<TaskPool> tasks_;
    std::unique_ptr<ScriptedCaptureService> capture_;
    std::shared_ptr<AudioRecorder> recorder_;
    bool ok_ = false;
};

std::filesystem::path scratchDirectory() {
    const std::filesystem::path base = std::filesystem::is_directory("/dev/shm")
                                           ? "/dev/shm"
                                           : std::filesystem::temp_directory_path();
    std::string pattern = (base / "marrowfen-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return {};
    return pattern;
}

// The file is started afresh every so many blocks so that a long run does not
// fill the scratch directory: ~38 MB of output.
constexpr int64_t kBlocksPerFile = 10000;

// A stream that is never started: the handler only passes it through.
class IdleStream final : public CaptureStream {
  public:
    std::optional<Error> deliverTo(std::weak_ptr<BlockReceiver>,
                                   std::shared_ptr<SerialQueue>) override {
        return std::nullopt;
    }
    void startCapture(CompletionHandler) override {}
    void stopCapture(CompletionHandler) override {}
};

enum class Feed { queue, direct };

// (b) The whole recording branch: the sample handler takes each captured block, resamples it and
// holds it for the float WAV, which takes each batch of 32 in one write, header kept current. Fed
// by the scripted backend, blocks reach the handler on the recorder's audio queue, as captured
// blocks do; they are queued in batches, the queue drained after each. Fed directly, the handler
// runs on this thread, which leaves out the hand-over between threads.
void BM_RecordingBranch(benchmark::State& state, Feed feed) {
    const auto dir = scratchDirectory();
    if (dir.empty()) {
        state.SkipWithError("no scratch directory");
        return;
    }
    const auto block = AudioBlock::fromChannels(kInputRate, inputChannels());
    IdleStream stream;
    constexpr int64_t kBatch = 32;
    auto rig = std::make_unique<Rig>(dir);
    int64_t inFile = 0;
    int64_t written = 0;
    int64_t expected = 0;
    // The time base runs on from block to block within a file, so a file of n
    // blocks holds what n blocks' worth of input makes, not n blocks' rounding.
    const double ratio = WavFileSink::kSampleRate / kInputRate;
    const auto fileFrames = [&](int64_t blocks) {
        return Resampler::completeFrames(ratio, blocks * int64_t{kFrames});
    };
    for (auto _ : state) {
        if (feed == Feed::queue) {
            rig->capture().deliver(block);
            if (++inFile % kBatch == 0) {
                rig->capture().endBatch();
                rig->capture().drainDeliveries();
            }
        } else {
            rig->recorder().captureDidDeliver(stream, block);
            if (++inFile % kBatch == 0) rig->recorder().captureDidEndBatch(stream);
        }
        if (inFile == kBlocksPerFile) {
            state.PauseTiming();
            rig->capture().drainDeliveries();
            rig->recorder().captureDidEndBatch(stream);
            written += rig->recorder().totalFrames();
            expected += fileFrames(inFile);
            rig = std::make_unique<Rig>(dir);
            inFile = 0;
            state.ResumeTiming();
        }
    }
    rig->capture().drainDeliveries();
    rig->recorder().captureDidEndBatch(stream);
    written += rig->recorder().totalFrames();
    expected += fileFrames(inFile);
    const bool ok = rig->ok();
    rig.reset();
    std::filesystem::remove_all(dir);
    // Every block must have reached the file, or the figure means nothing.
    if (!ok || written != expected) {
        state.SkipWithError("blocks went missing on the way to the file");
        return;
    }
    setInputFrames(state, state.iterations());
}
BENCHMARK_CAPTURE(BM_RecordingBranch, queue, Feed::queue)->UseRealTime();
BENCHMARK_CAPTURE(BM_RecordingBranch, direct, Feed::direct)->UseRealTime();

// (c) What the recording branch does with a block once it has it, without
// the recorder around it: resample, append to the float WAV with its header
// kept current (in the scratch directory). Each block on its own, then with
// the time base carried, for the cost the switch adds to every block.
enum class Form { per_block, carried };

void BM_FileBranch(benchmark::State& state, Form form) {
    const auto dir = scratchDirectory();
    if (dir.empty()) {
        state.SkipWithError("no scratch directory");
        return;
    }
    const auto in = inputChannels();
    const float* pointers[kChannels] = {in[0].data(), in[1].data()};
    const InputBlock block{pointers, kChannels, kFrames, kInputRate};
    const double ratio = WavFileSink::kSampleRate / kInputRate;
    std::vector<float> out(static_cast<size_t>(outputFrameCount(ratio, kFrames)));
    std::vector<float> scratch;
    Resampler resampler(WavFileSink::kSampleRate);
    const std::string path = (dir / "branch.wav").string();
    std::unique_ptr<AudioFileWriter> file;
    const auto open = [&] {
        file.reset();
        std::filesystem::remove(path);
        auto created = AudioFileWriter::create(path, AudioFileSettings{});
        if (auto* writer = std::get_if<std::unique_ptr<AudioFileWriter>>(&created)) {
            file = std::move(*writer);
            file->keepHeaderCurrent();
        }
    };
    open();
    int64_t inFile = 0;
    bool ok = file != nullptr;
    for (auto _ : state) {
        if (!ok) break;
        if (form == Form::per_block) {
            resampleBlock(block, ratio, out.data(), out.size(), scratch);
            ok = !file->writeFloat(out.data(), static_cast<int64_t>(out.size()));
        } else {
            const auto samples = resampler.process(block);
            ok = !file->writeFloat(samples.data(), static_cast<int64_t>(samples.size()));
        }
        if (++inFile == kBlocksPerFile) {
            state.PauseTiming();
            open();
            ok = ok && file != nullptr;
            inFile = 0;
            state.ResumeTiming();
        }
    }
    file.reset();
    std::filesystem::remove_all(dir);
    if (!ok) {
        state.SkipWithError("the file could not be written");
        return;
    }
    setInputFrames(state, state.iterations());
}
BENCHMARK_CAPTURE(BM_FileBranch, per_block, Form::per_block)->UseRealTime();
BENCHMARK_CAPTURE(BM_FileBranch, carried, Form::carried)->UseRealTime();

// Forwards to the usual display and keeps each benchmark's input frame rate:
// the median of its repetitions when there are several, else its one run.
class RateKeeper final : public benchmark::BenchmarkReporter {
  public:
    explicit RateKeeper(benchmark::BenchmarkReporter* display) : display_(display) {}
    bool ReportContext(const Context& context) override { return display_->ReportContext(context); }
    void ReportRuns(const std::vector<Run>& runs) override {
        display_->ReportRuns(runs);
        for (const Run& run : runs) {
            const auto rate = run.counters.find("items_per_second");
            if (run.error_occurred || rate == run.counters.end()) continue;
            const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
            if (run.run_type == Run::RT_Aggregate && !median) continue;
            const auto [kept, fresh] = rates_.try_emplace(run.run_name.str());
            if (fresh) order_.push_back(kept->first);
            if (median || !kept->second.median) {
                kept->second = {rate->second.value, run.GetAdjustedCPUTime(), median};
            }
        }
    }
    void Finalize() override { display_->Finalize(); }

    void printRatios(std::ostream& out) const {
        const auto base = rates_.find("BM_Memcpy");
        if (base == rates_.end()) return;
        size_t width = 0;
        for (const auto& name : order_) width = std::max(width, name.size());
        out << "\nInput frames per second as a fraction of memcpy's (" << std::fixed
            << std::setprecision(2) << base->second.perSecond / 1e9 << " G frames/s):\n";
        for (const auto& name : order_) {
            if (name == base->first) continue;
            const double rate = rates_.at(name).perSecond;
            out << "  " << std::left << std::setw(static_cast<int>(width)) << name << std::right
                << std::setprecision(1) << std::setw(9) << rate / 1e6 << " M frames/s   ratio "
                << std::setprecision(3) << rate / base->second.perSecond << "\n";
        }
    }

    // Each carried benchmark's time per block against its per-block twin's:
    // the time the benchmark counts (wall clock for those on real time) and
    // the CPU time of the benchmark's thread, which other load on the
    // machine disturbs less.
    void printCarriedCosts(std::ostream& out) const {
        bool header = false;
        for (const auto& name : order_) {
            const auto at = name.find("carried");
            if (at == std::string::npos) continue;
            std::string twin = name;
            twin.replace(at, 7, "per_block");
            const auto base = rates_.find(twin);
            if (base == rates_.end()) continue;
            if (!header) {
                out << "\nTime per block, carried against per-block (counted, CPU):\n";
                header = true;
            }
            const Rate& carried = rates_.at(name);
            out << "  " << name << "   " << std::fixed << std::setprecision(3)
                << base->second.perSecond / carried.perSecond << "   "
                << carried.cpuTime / base->second.cpuTime << "\n";
        }
    }

  private:
    struct Rate {
        double perSecond = 0;
        double cpuTime = 0;  // per iteration
        bool median = false;
    };
    benchmark::BenchmarkReporter* display_;
    std::map<std::string, Rate> rates_;
    std::vector<std::string> order_;
};

}  // namespace
}  // namespace marrowfen

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    marrowfen::RateKeeper keeper(benchmark::CreateDefaultDisplayReporter());
    benchmark::RunSpecifiedBenchmarks(&keeper);
    keeper.printRatios(std::cout);
    keeper.printCarriedCosts(std::cout);
    benchmark::Shutdown();
    return 0;
}
