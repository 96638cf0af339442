// Pushes a 1 kHz sine at 48 kHz through the recording and stream arithmetic
// in 1024-frame blocks, each block on its own (as the recorder did) and with
// the time base carried, and writes the 16-bit results for
// quality_analyse.py:
//   DIR/file_per_block.s16, DIR/file_carried.s16     mono 44.1 kHz s16le
//   DIR/stream_per_block.s16, DIR/stream_carried.s16 mono 16 kHz s16le
//   DIR/file_band_limited.s16, DIR/stream_band_limited.s16 (--hq's form)
//   DIR/{linear,hq}_{file,stream}_HZ.s16  a 9, 12 or 20 kHz sine alone
// and, on stdout, the frame counts after a simulated hour of such blocks
// against the exact count.
//   quality_probe DIR [SECONDS]   (default 10 s of sine)

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "dsp/band_limited_resampler.h"
#include "dsp/int16.h"
#include "dsp/resampler.h"
#include "reference/block_resample.h"

namespace marrowfen {
namespace {

constexpr double kInputRate = 48000.0;
constexpr uint32_t kBlock = 1024;
constexpr double kFileRate = 44100.0;
constexpr double kStreamRate = 16000.0;
constexpr int64_t kBlocksPerHour = 168750;  // 3600 s × 48000 / 1024

bool writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    // A file that could not be opened leaves the stream failed too, so this one test covers both
    // the open and the write.
    return static_cast<bool>(out);
}

void append(std::vector<uint8_t>& bytes, const std::vector<int16_t>& samples) {
    for (int16_t s : samples) {
        // Through unsigned, so that the shift brings in no sign bits: -2 is 0xfffe and is stored
        // as fe ff.
        const auto u = static_cast<uint16_t>(s);
        bytes.push_back(static_cast<uint8_t>(u & 0xff));
        bytes.push_back(static_cast<uint8_t>(u >> 8));
    }
}

// Each block on its own, as the recorder's paths did: the file keeps float
// samples and is finalised through floatToInt16; the stream cast directly.
std::vector<uint8_t> perBlock(const std::vector<InputBlock>& blocks, double outputRate,
                              bool stream) {
    std::vector<uint8_t> bytes;
    std::vector<float> out;
    std::vector<float> scratch;
    for (const InputBlock& block : blocks) {
        const double ratio = outputRate / block.sampleRate;
        // A block gets a whole number of output frames, and nothing of the remainder passes to the
        // next block.
        out.resize(static_cast<size_t>(outputFrameCount(ratio, block.frameLength)));
        resampleBlock(block, ratio, out.data(), out.size(), scratch);
        std::vector<int16_t> samples(out.size());
        for (size_t j = 0; j < out.size(); ++j) {
            // The cast drops the fraction towards zero: 0.05 gives 1638.35 and is stored as 1638,
            // and -0.05 as -1638.
            samples[j] = stream ? static_cast<int16_t>(out[j] * 32767.0f) : floatToInt16(out[j]);
        }
        append(bytes, samples);
    }
    return bytes;
}

// Grows the buffer by two bytes a sample and converts straight into the new part. The span is used
// up before the caller asks the resampler for more, so it need not outlive that next call.
void appendFrames(std::vector<uint8_t>& bytes, std::span<const float> out) {
    const size_t at = bytes.size();
    bytes.resize(at + 2 * out.size());
    toInt16LittleEndian(out.data(), out.size(), bytes.data() + at);
}

// Runs all blocks through one resampler, so its position carries over from block to block; they
// must therefore be consecutive and in order. The drain at the end collects what the resampler
// still holds after the last block.
std::vector<uint8_t> carried(const std::vector<InputBlock>& blocks, double outputRate,
                             bool bandLimited = false) {
    std::vector<uint8_t> bytes;
    Resampler linear(outputRate);
    BandLimitedResampler band(outputRate);
    // The cast gives both branches a common base type; the two resampler classes would not convert
    // to each other.
    ShapedResampler& resampler = bandLimited ? static_cast<ShapedResampler&>(band) : linear;
    for (const InputBlock& block : blocks) appendFrames(bytes, resampler.process(block));
    appendFrames(bytes, resampler.drain());
    return bytes;
}

// A sine at 48 kHz, stereo with both channels alike, in 1024-frame blocks.
struct Sine {
    std::vector<float> samples;
    // Two channel pointers for each block, both into samples. The blocks are built on these
    // addresses, so samples and pointers must stay alive and unchanged while blocks is in use, and
    // a copied Sine would still refer to the first one's memory.
    std::vector<std::vector<const float*>> pointers;
    std::vector<InputBlock> blocks;

    Sine(double hz, double amplitude, uint32_t frames) : samples(frames) {
        for (uint32_t i = 0; i < frames; ++i) {
            samples[i] =
                static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz *
                                                        static_cast<double>(i) / kInputRate));
        }
        pointers.reserve(frames / kBlock);
        // Leaves out a last partial block: 192000 frames make 187 blocks, and the final 512
        // samples are not used.
        for (uint32_t at = 0; at + kBlock <= frames; at += kBlock) {
            pointers.push_back({samples.data() + at, samples.data() + at});
            blocks.push_back(InputBlock{pointers.back().data(), 2, kBlock, kInputRate});
        }
    }
};

// Only frame counts matter here, so one silent mono block is fed over and over. At 44.1 kHz the
// exact count is 158760000; a block count of 940 instead of 940.8 would end 135000 frames short,
// about 3 s.
void reportHour(double outputRate, const char* name) {
    const float zeros[kBlock] = {};
    const float* channels[1] = {zeros};
    const InputBlock silence{channels, 1, kBlock, kInputRate};
    const int64_t perBlockTotal =
        kBlocksPerHour * outputFrameCount(outputRate / kInputRate, kBlock);
    Resampler resampler(outputRate);
    // The output is discarded; the resampler's own running count is read afterwards, without a
    // drain.
    for (int64_t b = 0; b < kBlocksPerHour; ++b) resampler.process(silence);
    const double exact = 3600.0 * outputRate;
    std::printf("hour %s exact %.0f per_block %lld carried %lld\n", name, exact,
                static_cast<long long>(perBlockTotal),
                static_cast<long long>(resampler.framesProduced()));
}

}  // namespace
}  // namespace marrowfen

int main(int argc, char** argv) {
    using namespace marrowfen;
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: %s DIR [SECONDS]\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    const long seconds = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 10;
    // Checked before the conversion to unsigned below, so a negative or unreadable number stops
    // here.
    if (seconds < 2) {
        std::fprintf(stderr, "SECONDS must be at least 2\n");
        return 2;
    }

    // Stereo, both channels alike, whole blocks only.
    const auto frames =
        static_cast<uint32_t>(seconds * static_cast<long>(kInputRate)) / kBlock * kBlock;
    std::vector<float> left(frames);
    for (uint32_t i = 0; i < frames; ++i) {
        left[i] = static_cast<float>(
            0.05 * std::sin(2.0 * std::numbers::pi * 1000.0 * static_cast<double>(i) / kInputRate));
    }
    const std::vector<float> right = left;
    std::vector<std::vector<const float*>> pointers;
    std::vector<InputBlock> blocks;
    pointers.reserve(frames / kBlock);
    // No partial block can occur, as frames was rounded down to a multiple of 1024: 10 s is 480000
    // frames, of which 479232 are kept.
    for (uint32_t at = 0; at < frames; at += kBlock) {
        pointers.push_back({left.data() + at, right.data() + at});
        blocks.push_back(InputBlock{pointers.back().data(), 2, kBlock, kInputRate});
    }

    const struct {
        const char* name;
        std::vector<uint8_t> bytes;
    } outputs[] = {
        {"file_per_block", perBlock(blocks, kFileRate, false)},
        {"file_carried", carried(blocks, kFileRate)},
        {"stream_per_block", perBlock(blocks, kStreamRate, true)},
        {"stream_carried", carried(blocks, kStreamRate)},
        {"file_band_limited", carried(blocks, kFileRate, true)},
        {"stream_band_limited", carried(blocks, kStreamRate, true)},
    };
    // All six results are already in memory by now. The directory must exist, since opening a file
    // does not create it.
    for (const auto& output : outputs) {
        const std::string path = dir + "/" + output.name + ".s16";
        if (!writeBytes(path, output.bytes)) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
    }
    // All three lie below half of 44.1 kHz but above half of 16 kHz. In the stream files they can
    // only appear folded, 9 kHz at 7 kHz and both 12 and 20 kHz at 4 kHz, so what is left there
    // shows how well each resampler suppresses them.
    for (const int hz : {9000, 12000, 20000}) {
        // Lives through both inner loops, so the four files for one frequency come from the same
        // input.
        const Sine sine(hz, 0.05, 4 * static_cast<uint32_t>(kInputRate));
        for (const bool bandLimited : {false, true}) {
            for (const auto& [name, rate] :
                 {std::pair{"file", kFileRate}, {"stream", kStreamRate}}) {
                const std::string path = dir + "/" + (bandLimited ? "hq_" : "linear_") + name +
                                         "_" + std::to_string(hz) + ".s16";
                if (!writeBytes(path, carried(sine.blocks, rate, bandLimited))) {
                    std::fprintf(stderr, "cannot write %s\n", path.c_str());
                    return 1;
                }
            }
        }
    }
    reportHour(kFileRate, "file");
    reportHour(kStreamRate, "stream");
    return 0;
}
