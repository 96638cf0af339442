/*
 * Resamples a block to outputSampleRate and appends it as floats to the output file, which is
 * created when the first block needs it. sinkMutex_ is held throughout, so the file and its frame
 * count change together.
 */
#include <limits>

#include "dsp/resample.h"
#include "session/audio_recorder.h"
#include "transcript/number_format.h"

namespace marrowfen {

void AudioRecorder::recordBlock(const InputBlock& block) {
    std::lock_guard lock(sinkMutex_);
    // A block that passed the gate just before a stop must not touch, or
    // re-create, the file that the stop has released.
    if (!isRecording_.load(std::memory_order_acquire)) return;

    ensureFileReady();
    std::shared_ptr<AudioFileWriter> file = audioFile_;
    // ensureFileReady only logs a failed creation; this block is dropped and the next one tries
    // again.
    if (!file) return;

    const double ratio = outputSampleRate / block.sampleRate;
    const int64_t count = outputFrameCount(ratio, block.frameLength);
    if (count < 0 || count > std::numeric_limits<uint32_t>::max()) return;

    thread_local std::vector<float> output;
    thread_local std::vector<float> scratch;
    output.resize(static_cast<size_t>(count));
    resampleBlock(block, ratio, output.data(), output.size(), scratch);

    if (auto error = file->writeFloat(output.data(), count)) {
        log("Write error: " + error->description + "\n");
        return;
    }
    // Reached only after a write without error, so a block that failed is not counted.
    totalFrames_ += count;
    if (!didLogFirstBuffer_) {
        didLogFirstBuffer_ = true;
        log("First buffer written: " + std::to_string(count) + " frames (from " +
            std::to_string(block.frameLength) + " @ " + formatRate(block.sampleRate) + "Hz)\n");
    }
}

}  // namespace marrowfen
