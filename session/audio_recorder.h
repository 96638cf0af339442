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
#include <vector>

#include "base/error.h"
#include "capture/capture_service.h"
#include "descriptors/console.h"
#include "dispatch/main_queue.h"
#include "dispatch/task_pool.h"
#include "dispatch/work_item.h"
#include "dsp/input_block.h"
#include "dsp/resampler_choice.h"
#include "session/microphone_receiver.h"
#include "session/sample_path.h"
#include "session/session_state.h"
#include "sink/sink.h"
#include "transcript/transcript.h"

namespace marrowfen {

// What the recorder runs on. The driver passes the real ones; tests pass a
// scripted capture service, captured lines and a recorded finish.
struct RecorderServices {
    CaptureService& capture;
    MainQueue& mainQueue;  // served by the main thread
    TaskPool& tasks;       // worker threads for the stop operations
    LineSink& log;         // standard error
    ByteSink& stdoutHandle;
    // Told once that the session has ended, with the status the run should
    // end with; the driver decides how the process ends.
    std::function<void(int status)> onFinished;
    // How long a stop waits for the capture service to confirm it stopped.
    std::chrono::steady_clock::duration stopWait = std::chrono::seconds(2);
    // How long a start or a stop waits for the audio the capture held back
    // to be recorded.
    std::chrono::steady_clock::duration flushWait = std::chrono::milliseconds(250);
    // How long the set-up waits for each answer of the capture service.
    std::chrono::steady_clock::duration setupWait = std::chrono::seconds(10);
    // With --events-fd: where the session's events go; null for none.
    EventLog* events = nullptr;
};

// Exit statuses of a session.
inline constexpr int kStatusStopped = 0;
inline constexpr int kStatusStartFailed = 1;
inline constexpr int kStatusRecordingLost = 2;

// One capture, recorded to a WAV file or streamed as PCM on standard output,
// as a state machine (session/session_state.h) driven by events. With the
// microphone, a second capture of the default input goes beside it, on the
// same audio queue, into the same sample path; it never ends the session.
//
// Threads and who owns what:
//  - the main thread runs warmUp, start, startRecording, the timeout actions
//    and every stop request; a pool worker runs the direct mode's stop;
//  - "audio.queue" runs the sample handler: on its own thread, or in place
//    on the capture's thread while the queue is idle (one at a time either
//    way);
//  - stateMutex_ guards state_ and stopAfterSetup_; it is held only to
//    take a transition, never across a call out;
//  - controlMutex_ guards stream_, microphoneStream_, microphoneReceiver_,
//    audioQueue_ and timeoutWorkItem_;
//  - samplePath_ guards its own fields (session/sample_path.h): it holds
//    its lock for one block and re-checks isRecording_ under it, so a stop
//    that took the sink under the same lock is never followed by a write;
//  - isRecording_ (the gate) and streamPCMMode_ are atomics: the sample
//    handler reads them on every block;
//  - stopMutex_ guards stopPhase_, which makes the first stop the only one.
class AudioRecorder final : public BlockReceiver,
                            public CaptureEvents,
                            public std::enable_shared_from_this<AudioRecorder> {
  public:
    AudioRecorder(RecorderServices services, std::string outURL, int64_t timeoutSeconds = 180,
                  ResamplerChoice resampling = {});
    ~AudioRecorder() override;

    bool streamPCMMode() const { return streamPCMMode_.load(std::memory_order_acquire); }
    void setStreamPCMMode(bool on) { streamPCMMode_.store(on, std::memory_order_release); }

    // Warm and stream modes: sets up capture with recording off. Main thread.
    // A stop requested meanwhile unwinds the set-up and runs the stop.
    std::optional<Error> warmUp();
    // Opens the recording gate and arms the time limit; refused once a stop
    // has begun. Main thread.
    void startRecording();
    // Direct mode: sets up capture, records at once, arms the time limit.
    std::optional<Error> start();

    // A stop that the user or the time limit asked for, in any state. The
    // first request stops (synchronous: "Stopping recording..."; not:
    // "Stopping..." on a pool worker), finalises and reports that the session
    // finished; later ones do nothing. Main thread.
    void requestStop(bool synchronous = true);

    // The two stop operations themselves. The first stop does the work; a
    // stop that comes during or after it waits for it to end and does nothing
    // more. Neither reports the session finished.
    void stopRecording();
    void stop(std::function<void()> done);

    // Capture callbacks.
    void captureDidDeliver(CaptureStream& stream, const AudioBlock& block) override;
    void captureDidEndBatch(CaptureStream& stream) override;
    void captureDidStop(CaptureStream& stream, const Error& error) override;
    void captureDidMove(CaptureStream& stream, const std::string& description) override;
    void captureDidResume(CaptureStream& stream) override;
    void captureDidLoseAudio(CaptureStream& stream, double seconds) override;
    void captureDidAddApplication(CaptureStream& stream,
                                  const PlayingApplication& application) override;
    void captureDidRemoveApplication(CaptureStream& stream,
                                     const PlayingApplication& application) override;
    void captureFoundNoApplication(CaptureStream& stream, const std::string& name) override;

    // Records only these applications' playback, or the output without
    // those excluded. Before the start.
    void setApplications(std::vector<std::string> included, std::vector<std::string> excluded);
    // Records the output, and with the microphone the input, of these ids
    // (device names) instead of the defaults, staying on them; empty: the
    // default. Before the start.
    void setDevices(std::string output, std::string input);

    // What happens to the microphone's input (session/microphone_receiver.h),
    // on the capture's thread; its blocks go straight to the sample path.
    void microphoneLost();
    void microphoneMoved(const std::string& description);
    void microphoneLostAudio(double seconds);

    // Read-outs for tests and the driver.
    SessionState state() const;
    bool isRecording() const { return isRecording_.load(std::memory_order_acquire); }
    int64_t totalFrames() const;
    bool hasStream() const;
    bool hasAudioFile() const;
    bool hasPendingTimeout() const;
    // The status the run ends with once the session has stopped.
    int finishStatus() const;
    int64_t timeoutSeconds() const { return timeoutSeconds_; }
    const std::string& outURL() const { return outURL_; }
    Transcript& transcript() { return transcript_; }

  private:
    enum class StopKind { synchronous, asynchronous };
    enum class StopPhase { none, inProgress, done };

    SessionTransition take(SessionEvent event);
    bool stopRequested() const;
    // Ends a set-up: a failure is returned to the caller, unless a stop was
    // requested meanwhile, which then runs here.
    std::optional<Error> endSetup(std::optional<Error> error);

    // The set-up both starts share. The phases are the ones direct mode
    // times: each one's seconds go to the hook, which writes its line.
    enum class SetupPhase { access, listing, streams, captureStart };
    using SetupHook = std::function<void(SetupPhase phase, double seconds, size_t outputs)>;
    // learnClocks (warm and stream modes): the sample path learns the
    // sources' clocks while the recorder waits for its start.
    std::optional<Error> setUpCapture(bool learnClocks, const SetupHook& hook);
    std::optional<Error> checkAccess();
    std::variant<SourceListing, Error> listSources();
    // An output to record, and an input when the microphone is recorded too;
    // the devices named, if any, among them.
    std::optional<Error> checkOutputs(const SourceListing& listing) const;
    std::pair<Source, CaptureFormat> chooseSource(const SourceListing& listing);
    std::optional<Error> openCaptureAndReceiver(const Source& source, const CaptureFormat& format);
    std::optional<Error> startCapture();
    // With the microphone: opens a capture of the default input (the first
    // when none is the default) on the output's audio queue, and starts it.
    // Nothing to do without it.
    std::optional<Error> openMicrophone(const SourceListing& listing, const CaptureFormat& format);
    std::optional<Error> startMicrophone();
    // The captures that run: the microphone's first, so that the output's
    // last frames find the microphone's beside them.
    std::vector<std::shared_ptr<CaptureStream>> runningCaptures() const;
    static Error setupCancelled();
    // Waits on the main thread, keeping its queue served, until an answer, a
    // stop request or setupWait; the error when no answer came.
    template <typename T>
    std::variant<T, Error> awaitOnMain(const std::function<void(std::function<void(T)>)>& ask);

    // Begins the recording (lines are the start's, written as it begins),
    // opens the gate and arms the time limit.
    void openGate(bool directMode, const std::function<void()>& lines = {});
    void armTimeout(std::function<void(std::shared_ptr<AudioRecorder>)> onFire);
    // The "ready" event: the options as understood, once capture runs.
    void reportReady(std::string_view mode) const;
    // The "lost" event, with the output frame where its silence begins.
    void reportLost(double seconds, std::string_view source) const;

    void runStop(StopKind kind);
    void finishSession();
    bool beginStop();
    void finishStop(StopKind kind);
    void stopCapturesBounded(const std::vector<std::shared_ptr<CaptureStream>>& streams);
    // Finishes the output; true when the recording could not be kept.
    bool finishOutput(Sink& sink);
    // What a stop takes besides: the silence owed up to wall time.
    enum class HeldBack { captured, wallTime };
    void recordHeldBackAudio(const std::shared_ptr<CaptureStream>& stream, HeldBack upTo);
    // The sample path learns the sources' clocks while a warm recorder waits.
    void prepareSamplePath();

    RecorderServices services_;
    Transcript transcript_;

    mutable std::mutex stateMutex_;
    SessionState state_ = SessionState::idle;  // stateMutex_
    bool stopAfterSetup_ = false;              // stateMutex_
    bool directMode_ = false;                  // main thread

    mutable std::mutex controlMutex_;
    std::shared_ptr<CaptureStream> stream_;                   // controlMutex_
    std::shared_ptr<CaptureStream> microphoneStream_;         // controlMutex_
    std::shared_ptr<MicrophoneReceiver> microphoneReceiver_;  // controlMutex_
    // Weak: the last reference must not die on the queue's own thread.
    std::weak_ptr<SerialQueue> audioQueue_;      // controlMutex_
    std::shared_ptr<WorkItem> timeoutWorkItem_;  // controlMutex_

    SamplePath samplePath_;

    std::atomic<bool> isRecording_{false};
    std::atomic<bool> streamPCMMode_{false};
    // Main thread only: set before the start, read when the source is chosen.
    std::vector<std::string> includedApps_;
    std::vector<std::string> excludedApps_;
    std::string outputDevice_;
    std::string inputDevice_;

    const std::string outURL_;
    const int64_t timeoutSeconds_;
    const MicrophoneUse microphone_;
    const ResamplerChoice resampling_;
    std::string microphoneDevice_;  // main thread: set at the set-up
    // Lost and not yet moved to another input; the capture's thread.
    std::atomic<bool> microphoneGone_{false};

    mutable std::mutex stopMutex_;
    std::condition_variable stopDone_;
    StopPhase stopPhase_ = StopPhase::none;  // stopMutex_
};

}  // namespace marrowfen
