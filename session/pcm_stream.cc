/*
 * Resamples a block to streamSampleRate and writes it to stdout as 16-bit PCM, low byte first. The
 * conversion runs before sinkMutex_ is taken, in buffers that each thread keeps between blocks;
 * the write and the counters need the lock.
 */
#include "dsp/resample.h"
#include "session/audio_recorder.h"
#include "transcript/number_format.h"

namespace marrowfen {

namespace {
// The cast cuts the fraction off: 0.5 gives 16383.5 and is sent as 16383.
constexpr float kInt16Scale = 32767.0f;
}

void AudioRecorder::streamBlock(const InputBlock& block) {
    const double ratio = streamSampleRate / block.sampleRate;
    const int64_t count = outputFrameCount(ratio, block.frameLength);
    if (count < 1) return;

    thread_local std::vector<float> samples;
    thread_local std::vector<float> scratch;
    thread_local std::vector<uint8_t> bytes;
    samples.resize(static_cast<size_t>(count));
    resampleBlock(block, ratio, samples.data(), samples.size(), scratch);
    bytes.resize(samples.size() * 2);
    for (size_t j = 0; j < samples.size(); ++j) {
        // Shaped samples lie within ±0.95, so the truncation stays in range.
        const auto s = static_cast<int16_t>(samples[j] * kInt16Scale);
        // Unsigned, so the shift brings in no sign bits: -2 becomes 0xfffe and goes out as fe, ff.
        const auto u = static_cast<uint16_t>(s);
        bytes[2 * j] = static_cast<uint8_t>(u & 0xff);
        bytes[2 * j + 1] = static_cast<uint8_t>(u >> 8);
    }

    std::lock_guard lock(sinkMutex_);
    // A stop may have come during the conversion; the block is then neither written nor counted.
    if (!isRecording_.load(std::memory_order_acquire)) return;
    services_.stdoutHandle.writeAll(bytes.data(), bytes.size());
    totalFrames_ += count;
    if (!didLogFirstBuffer_) {
        didLogFirstBuffer_ = true;
        logFlushed("Stream: first PCM chunk " + std::to_string(count) + " frames (from " +
                   std::to_string(block.frameLength) + " @ " + formatRate(block.sampleRate) +
                   "Hz -> 16kHz)\n");
    }
}

}  // namespace marrowfen
