#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "capture/capture_service.h"
#include "dsp/input_block.h"
#include "platform/audio_file/audio_file.h"
#include "platform/console.h"
#include "platform/dispatch/main_queue.h"
#include "platform/dispatch/task_pool.h"
#include "platform/dispatch/work_item.h"
#include "platform/error.h"

namespace marrowfen {

// What the recorder runs on. The driver passes the real ones; tests pass a
// scripted capture service, captured lines and a recorded exit.
struct RecorderServices {
    CaptureService& capture;
    MainQueue& mainQueue;  // served by the main thread
    TaskPool& tasks;       // worker threads for the stop operations
    LineSink& log;         // standard error
    ByteSink& stdoutHandle;
    // Ends the process. The timeout actions call it; it need not return.
    std::function<void(int status)> exitProcess;
    // How long a stop waits for the capture service to confirm it stopped.
    std::chrono::steady_clock::duration stopWait = std::chrono::seconds(2);
};

// Holds the whole state of one capture and records it to a WAV file or
// streams it as PCM on standard output.
//
// Threads and who owns what:
//  - the main thread runs warmUp, start, startRecording and the timeout
//    actions; the SIGTERM watcher or a pool worker may run a stop;
//  - "audio.queue" runs the sample handler and the two sample branches;
//  - controlMutex_ guards stream_ and timeoutWorkItem_;
//  - sinkMutex_ guards audioFile_, totalFrames_, didLogFirstBuffer_ and
//    createdOutputFile_. A sample branch holds it for the whole block, and
//    re-checks isRecording_ under it, so a stop that has released the file
//    under the same lock is never followed by a write or a new file;
//  - isRecording_ and streamPCMMode_ are atomics: the sample handler reads
//    them on every block;
//  - stopMutex_ guards stopPhase_, which makes the first stop the only one.
class AudioRecorder final : public StreamOutput,
                            public StreamDelegate,
                            public std::enable_shared_from_this<AudioRecorder> {
  public:
    static constexpr double outputSampleRate = 44100.0;
    static constexpr uint32_t outputChannels = 1;
    static constexpr float volumeBoost = 5.0f;
    static constexpr double streamSampleRate = 16000.0;

    AudioRecorder(RecorderServices services, std::string outURL, int64_t timeoutSeconds = 180);
    ~AudioRecorder() override;

    bool streamPCMMode() const { return streamPCMMode_.load(std::memory_order_acquire); }
    void setStreamPCMMode(bool on) { streamPCMMode_.store(on, std::memory_order_release); }

    // Warm and stream modes: sets up capture with recording off. Main thread.
    std::optional<CaptureError> warmUp();
    // Opens the recording gate and arms the time limit. Main thread.
    void startRecording();
    // Direct mode: sets up capture, records at once, arms the time limit.
    std::optional<CaptureError> start();

    // Stops, finalises the output and reports the total. The first stop does
    // the work; a stop that comes during or after it waits for it to end and
    // does nothing more.
    void stopRecording();
    // The same work on a pool worker; done runs there once it has finished.
    void stop(std::function<void()> done);

    // Capture callbacks.
    void streamDidOutputSampleBuffer(CaptureStream& stream, const SampleBuffer& buffer,
                                     StreamOutputType type) override;
    void streamDidStopWithError(CaptureStream& stream, const CaptureError& error) override;
    void streamDidMove(CaptureStream& stream, const std::string& outputDescription) override;
    void streamDidResume(CaptureStream& stream) override;
    void streamDidLoseAudio(CaptureStream& stream, double seconds) override;

    // Read-outs for tests and the driver.
    bool isRecording() const { return isRecording_.load(std::memory_order_acquire); }
    int64_t totalFrames() const;
    bool hasStream() const;
    bool hasAudioFile() const;
    bool hasPendingTimeout() const;
    int64_t timeoutSeconds() const { return timeoutSeconds_; }
    const std::string& outURL() const { return outURL_; }

  private:
    enum class StopKind { synchronous, asynchronous };
    enum class StopPhase { none, inProgress, done };

    // Capture setup, split where start() measures.
    std::optional<CaptureError> checkPermission();
    std::variant<ShareableContent, CaptureError> fetchShareableContent();
    static std::optional<CaptureError> checkDisplays(const ShareableContent& content);
    std::pair<ContentFilter, StreamConfiguration> chooseSource(const ShareableContent& content);
    std::optional<CaptureError> makeStreamAndOutput(const ContentFilter& filter,
                                                    const StreamConfiguration& configuration);
    std::optional<CaptureError> startCapture();
    // Waits on the main thread, keeping its queue served, until an answer.
    template <typename T>
    T awaitOnMain(const std::function<void(std::function<void(T)>)>& ask);

    std::shared_ptr<WorkItem> armTimeout(
        std::function<void(std::shared_ptr<AudioRecorder>)> onFire);

    bool beginStop();
    void finishStop(StopKind kind);
    void stopCaptureBounded(const std::shared_ptr<CaptureStream>& stream, StopKind kind);

    // Sample path, on "audio.queue".
    void recordBlock(const InputBlock& block);
    void streamBlock(const InputBlock& block);
    void ensureFileReady();  // needs sinkMutex_
    void convertToInt16(int64_t totalFrames);

    void log(std::string_view line) { services_.log.writeLine(line); }
    void logFlushed(std::string_view line) {
        services_.log.writeLine(line);
        services_.log.flush();
    }

    RecorderServices services_;

    mutable std::mutex controlMutex_;
    std::shared_ptr<CaptureStream> stream_;      // controlMutex_
    std::shared_ptr<WorkItem> timeoutWorkItem_;  // controlMutex_

    mutable std::mutex sinkMutex_;
    std::shared_ptr<AudioFileWriter> audioFile_;  // sinkMutex_
    int64_t totalFrames_ = 0;                     // sinkMutex_
    bool didLogFirstBuffer_ = false;              // sinkMutex_
    bool createdOutputFile_ = false;              // sinkMutex_: this run made the file

    std::atomic<bool> isRecording_{false};
    std::atomic<bool> streamPCMMode_{false};

    const std::string outURL_;
    const int64_t timeoutSeconds_;

    std::mutex stopMutex_;
    std::condition_variable stopDone_;
    StopPhase stopPhase_ = StopPhase::none;  // stopMutex_
};

}  // namespace marrowfen
