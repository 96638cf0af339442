#include <chrono>
#include <variant>

#include "base/creation_failure.h"
#include "session/audio_recorder.h"
#include "transcript/start_errors.h"

namespace marrowfen {

namespace {
constexpr const char* kDomain = "AudioRecorder";

const Device* named(const std::vector<Device>& devices, const std::string& name) {
    if (name.empty()) return nullptr;
    for (const Device& device : devices) {
        if (device.name == name) return &device;
    }
    return nullptr;
}

using Instant = std::chrono::steady_clock::time_point;
Instant now() {
    return std::chrono::steady_clock::now();
}
double since(Instant start) {
    return std::chrono::duration<double>(now() - start).count();
}
}  // namespace

// The steps in their order, for both starts: each either goes on or ends the
// set-up with its error.
std::optional<Error> AudioRecorder::setUpCapture(bool learnClocks, const SetupHook& hook) {
    const auto ended = [&hook](SetupPhase phase, Instant began, size_t outputs = 0) {
        if (hook) hook(phase, since(began), outputs);
    };
    const Instant accessStart = now();
    if (auto error = checkAccess()) return error;
    ended(SetupPhase::access, accessStart);

    const Instant listingStart = now();
    auto answer = listSources();
    if (auto* error = std::get_if<Error>(&answer)) return *error;
    const auto& listing = std::get<SourceListing>(answer);
    ended(SetupPhase::listing, listingStart, listing.outputs.size());

    if (auto error = checkOutputs(listing)) return error;
    const auto [source, format] = chooseSource(listing);
    if (learnClocks) prepareSamplePath();

    const Instant streamsStart = now();
    if (auto error = openCaptureAndReceiver(source, format)) return error;
    if (auto error = openMicrophone(listing, format)) return error;
    ended(SetupPhase::streams, streamsStart);

    const Instant captureStart = now();
    if (auto error = startCapture()) return error;
    if (auto error = startMicrophone()) return error;
    ended(SetupPhase::captureStart, captureStart);
    return std::nullopt;
}

// A stop requested meanwhile ends the wait too: the set-up then unwinds, and
// a late answer only fills an Answer that its handler keeps alive. So does
// setupWait: a sound server that never answers must not hold the start up for
// good. An empty item at the deadline makes the queue look again then.
template <typename T>
std::variant<T, Error> AudioRecorder::awaitOnMain(
    const std::function<void(std::function<void(T)>)>& ask) {
    struct Answer {
        std::mutex mutex;
        std::optional<T> value;  // guarded by mutex
    };
    auto answer = std::make_shared<Answer>();
    MainQueue& mainQueue = services_.mainQueue;
    ask([answer, &mainQueue](T value) {
        {
            std::lock_guard lock(answer->mutex);
            if (answer->value) return;  // the service answered twice: keep the first
            answer->value.emplace(std::move(value));
        }
        mainQueue.wake();
    });
    const auto deadline = MainQueue::Clock::now() + services_.setupWait;
    auto lookAgain = std::make_shared<WorkItem>([] {});
    mainQueue.asyncAfter(deadline, lookAgain);
    mainQueue.runUntil([&] {
        if (stopRequested()) return true;
        std::lock_guard lock(answer->mutex);
        return answer->value.has_value() || MainQueue::Clock::now() >= deadline;
    });
    lookAgain->cancel();
    if (stopRequested()) return setupCancelled();
    std::lock_guard lock(answer->mutex);
    if (!answer->value) return serverSilentError(services_.setupWait);
    return std::move(*answer->value);
}

Error AudioRecorder::setupCancelled() {
    return Error{kDomain, 0, "The capture was stopped before it started."};
}

std::optional<Error> AudioRecorder::checkAccess() {
    if (services_.capture.mayCapture()) return std::nullopt;
    transcript_.permissionRequested();
    if (services_.capture.askToCapture()) return std::nullopt;
    return accessRefusedError();
}

std::variant<SourceListing, Error> AudioRecorder::listSources() {
    using Answer = std::variant<SourceListing, Error>;
    CaptureService& capture = services_.capture;
    auto answer = awaitOnMain<Answer>(
        [&capture](std::function<void(Answer)> done) { capture.listSources(std::move(done)); });
    if (auto* error = std::get_if<Error>(&answer)) return *error;
    return std::move(std::get<Answer>(answer));
}

std::optional<Error> AudioRecorder::checkOutputs(const SourceListing& listing) const {
    if (listing.outputs.empty()) return noOutputsError();
    // The user's voice is never lost silently: a meeting app must know at
    // once that there is no input to record.
    if (microphone_ != MicrophoneUse::none && listing.inputs.empty()) return noMicrophoneError();
    if (!outputDevice_.empty() && !named(listing.outputs, outputDevice_)) {
        return unknownOutputError(outputDevice_);
    }
    if (microphone_ != MicrophoneUse::none && !inputDevice_.empty() &&
        !named(listing.inputs, inputDevice_)) {
        return unknownInputError(inputDevice_);
    }
    return std::nullopt;
}

std::pair<Source, CaptureFormat> AudioRecorder::chooseSource(const SourceListing& listing) {
    // The default output, else the first: capture follows the default anyway.
    uint32_t chosen = listing.outputs.front().id;
    for (const Device& output : listing.outputs) {
        if (listing.defaultOutput && output.id == *listing.defaultOutput) {
            chosen = output.id;
            break;
        }
    }
    CaptureFormat format;
    format.sampleRate = 48000;
    format.channelCount = 2;
    // A live stream wants each stretch at once; a file wants few wake-ups.
    format.delivery = streamPCMMode() ? AudioDelivery::immediate : AudioDelivery::batched;
    // The microphone is placed on the output's timeline by both captures' times.
    format.exactTimes = microphone_ != MicrophoneUse::none;
    Source source;
    source.device = chosen;
    if (const Device* device = named(listing.outputs, outputDevice_)) {
        source.device = device->id;
        source.namedDevice = device->name;
    }
    if (!includedApps_.empty() || !excludedApps_.empty()) {
        source.kind = Source::Kind::applications;
        source.includedApps = includedApps_;
        source.excludedApps = excludedApps_;
    }
    return {source, format};
}

void AudioRecorder::setDevices(std::string output, std::string input) {
    outputDevice_ = std::move(output);
    inputDevice_ = std::move(input);
}

void AudioRecorder::setApplications(std::vector<std::string> included,
                                    std::vector<std::string> excluded) {
    includedApps_ = std::move(included);
    excludedApps_ = std::move(excluded);
}

std::optional<Error> AudioRecorder::openCaptureAndReceiver(const Source& source,
                                                           const CaptureFormat& format) {
    auto stream = services_.capture.openCapture(source, format, weak_from_this());
    {
        std::lock_guard lock(controlMutex_);
        stream_ = stream;
    }
    // The stream keeps the queue for as long as it delivers; the recorder
    // only looks in on it at a stop.
    std::shared_ptr<SerialQueue> queue;
    try {
        queue = std::make_shared<SerialQueue>("audio.queue");
    } catch (const CreationFailure& failure) {
        return Error{"posix", failure.errorNumber(), failure.what()};
    }
    {
        std::lock_guard lock(controlMutex_);
        audioQueue_ = queue;
    }
    return stream->deliverTo(weak_from_this(), std::move(queue));
}

std::optional<Error> AudioRecorder::openMicrophone(const SourceListing& listing,
                                                   const CaptureFormat& format) {
    if (microphone_ == MicrophoneUse::none) return std::nullopt;
    // checkOutputs made sure there is an input. The default one, else the
    // first: capture follows the default anyway.
    const Device* chosen = &listing.inputs.front();
    for (const Device& input : listing.inputs) {
        if (listing.defaultInput && input.id == *listing.defaultInput) {
            chosen = &input;
            break;
        }
    }
    const Device* fixed = named(listing.inputs, inputDevice_);
    if (fixed != nullptr) chosen = fixed;
    transcript_.microphoneFound(chosen->description);
    microphoneDevice_ = chosen->description;
    Source source;
    source.kind = Source::Kind::microphone;
    source.device = chosen->id;
    if (fixed != nullptr) source.namedDevice = fixed->name;
    auto receiver =
        std::make_shared<MicrophoneReceiver>(weak_from_this(), samplePath_, isRecording_);
    auto stream = services_.capture.openCapture(source, format, receiver);
    std::shared_ptr<SerialQueue> queue;
    {
        std::lock_guard lock(controlMutex_);
        microphoneStream_ = stream;
        microphoneReceiver_ = receiver;
        queue = audioQueue_.lock();
    }
    if (!queue) return setupCancelled();
    // The output's queue: one block at a time, whichever source it came from.
    return stream->deliverTo(receiver, std::move(queue));
}

std::optional<Error> AudioRecorder::startMicrophone() {
    std::shared_ptr<CaptureStream> stream;
    {
        std::lock_guard lock(controlMutex_);
        stream = microphoneStream_;
    }
    if (!stream) return std::nullopt;
    using Answer = std::optional<Error>;
    auto answer = awaitOnMain<Answer>(
        [&stream](std::function<void(Answer)> done) { stream->startCapture(std::move(done)); });
    if (auto* error = std::get_if<Error>(&answer)) return *error;
    return std::get<Answer>(answer);
}

std::vector<std::shared_ptr<CaptureStream>> AudioRecorder::runningCaptures() const {
    std::vector<std::shared_ptr<CaptureStream>> streams;
    std::lock_guard lock(controlMutex_);
    if (microphoneStream_) streams.push_back(microphoneStream_);
    if (stream_) streams.push_back(stream_);
    return streams;
}

std::optional<Error> AudioRecorder::startCapture() {
    std::shared_ptr<CaptureStream> stream;
    {
        std::lock_guard lock(controlMutex_);
        stream = stream_;
    }
    using Answer = std::optional<Error>;
    if (!stream) return setupCancelled();
    auto answer = awaitOnMain<Answer>(
        [&stream](std::function<void(Answer)> done) { stream->startCapture(std::move(done)); });
    if (auto* error = std::get_if<Error>(&answer)) return *error;
    return std::get<Answer>(answer);
}

}  // namespace marrowfen
