/*
 * Keeps what a recorder under test writes and lets the test drive it. Blocks go in through feed(),
 * pass the scripted capture service to the recorder, and come out as lines, bytes, events and exit
 * statuses the test reads back. Each sink has its own mutex and its getters return copies, so a
 * test can look while another thread writes. readWav() decodes a finished file for comparison.
 */
#include "test_support.h"

#include <sndfile.h>

#include <cstdlib>

namespace marrowfen::testing {

void CapturedLines::writeLine(std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
}

// Only marks how far the lines reach: after three lines, a flush and a fourth line, flushedUpTo_
// is 3 and unflushed() returns just the fourth.
void CapturedLines::flush() {
    std::lock_guard lock(mutex_);
    ++flushes_;
    flushedUpTo_ = lines_.size();
}

std::vector<std::string> CapturedLines::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

int CapturedLines::flushes() const {
    std::lock_guard lock(mutex_);
    return flushes_;
}

std::vector<std::string> CapturedLines::unflushed() const {
    std::lock_guard lock(mutex_);
    return {lines_.begin() + static_cast<std::ptrdiff_t>(flushedUpTo_), lines_.end()};
}

void CapturedLines::clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
    // Must go back with the lines, or unflushed() would start past the end of the emptied vector.
    // The flush count is kept.
    flushedUpTo_ = 0;
}

void CapturedBytes::writeAll(const uint8_t* data, size_t size) {
    std::lock_guard lock(mutex_);
    bytes_.insert(bytes_.end(), data, data + size);
    ++writes_;
}

std::vector<uint8_t> CapturedBytes::bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

size_t CapturedBytes::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

TempDir::TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "marrowfen-test-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
}

TempDir::~TempDir() {
    std::error_code ignored;
    // The error_code form reports a failed removal instead of throwing, which in a destructor
    // would end the process.
    std::filesystem::remove_all(root_, ignored);
}

Harness::Harness(ScriptedCaptureService::Script script, std::string outName, int64_t timeoutSeconds,
                 ResamplerChoice resampling)
    : outPath_(dir_.path(outName)),
      tasks_(std::make_unique<TaskPool>(2)),
      capture_(std::make_unique<ScriptedCaptureService>(std::move(script))),
      resampling_(resampling) {
    // The exit callback records the status, then wakes the main queue so runMainUntilExit() can
    // look at its condition again.
    RecorderServices services{*capture_, mainQueue_, *tasks_, log_, out_, [this](int status) {
                                  std::lock_guard lock(exitMutex_);
                                  exits_.push_back(status);
                                  mainQueue_.wake();
                              }};
    services.stopWait = std::chrono::milliseconds(300);
    recorder_ = std::make_shared<AudioRecorder>(services, outPath_, timeoutSeconds, resampling_);
}

// Deliveries end before anything is torn down. Left to themselves, members would go in reverse
// order of declaration, with tasks_ after the recorder and the service its tasks still use.
Harness::~Harness() {
    capture_->stopFeed();
    capture_->drainDeliveries();
    tasks_.reset();  // finish stop tasks while the recorder and service live
    recorder_.reset();
    capture_.reset();
}

void Harness::setStopWait(std::chrono::milliseconds wait) {
    stopWait_ = wait;
    rebuild();
}

void Harness::setSetupWait(std::chrono::milliseconds wait) {
    setupWait_ = wait;
    rebuild();
}

void Harness::rebuild() {
    RecorderServices services{*capture_, mainQueue_, *tasks_, log_, out_, [this](int status) {
                                  std::lock_guard lock(exitMutex_);
                                  exits_.push_back(status);
                                  mainQueue_.wake();
                              }};
    services.stopWait = stopWait_;
    if (setupWait_) services.setupWait = *setupWait_;
    services.events = eventLog_.get();
    // The old recorder is still in place while the arguments are evaluated, so its timeout carries
    // over. The harness then lets go of it, so a reference from an earlier recorder() call must
    // not be used afterwards. Captured lines, bytes and exits stay.
    recorder_ = std::make_shared<AudioRecorder>(services, outPath_, recorder_->timeoutSeconds(),
                                                resampling_);
}

void Harness::recordEvents() {
    // Has to exist before rebuild(), which hands the recorder a plain pointer to it.
    eventLog_ = std::make_unique<EventLog>(events_, [] { return 0.0; });
    rebuild();
}

void CapturedEvents::writeObject(std::string object, Kind) {
    std::lock_guard lock(mutex_);
    objects_.push_back(std::move(object));
}

std::vector<std::string> CapturedEvents::objects() const {
    std::lock_guard lock(mutex_);
    return objects_;
}

std::vector<std::string> CapturedEvents::named(std::string_view event) const {
    const std::string prefix = "{\"event\":\"" + std::string(event) + "\",";
    std::vector<std::string> found;
    for (const std::string& object : objects()) {
        if (object.starts_with(prefix)) found.push_back(object);
    }
    return found;
}

std::vector<int> Harness::exits() const {
    std::lock_guard lock(exitMutex_);
    return exits_;
}

bool Harness::runMainUntilExit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // An empty item due at the deadline, so the queue has something to run then and the condition
    // is checked even if nothing else arrives. An exit recorded before the call counts too.
    auto timer = std::make_shared<WorkItem>([] {});
    mainQueue_.asyncAfter(deadline, timer);
    mainQueue_.runUntil(
        [&] { return !exits().empty() || std::chrono::steady_clock::now() >= deadline; });
    timer->cancel();
    return !exits().empty();
}

void Harness::feed(AudioBlock block) {
    capture_->deliver(std::move(block));
    capture_->endBatch();
    capture_->drainDeliveries();
}

void Harness::feedChannels(double rate, const std::vector<std::vector<float>>& channels) {
    feed(AudioBlock::fromChannels(rate, channels));
}

void Harness::feedLevel(double rate, uint32_t channels, uint32_t frames, float level) {
    feedChannels(rate, constantChannels(channels, frames, level));
}

std::optional<WavContents> readWav(const std::string& path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) return std::nullopt;
    WavContents contents;
    contents.format = info.format;
    contents.channels = info.channels;
    contents.sampleRate = info.samplerate;
    contents.samples.resize(static_cast<size_t>(info.frames * info.channels));
    sf_readf_float(file, contents.samples.data(), info.frames);
    // The float read left the position at the end. The same frames are read again as integers: a
    // stored 16-bit 16384 gives 0.5 in samples and 16384 in shorts.
    sf_seek(file, 0, SEEK_SET);
    contents.shorts.resize(static_cast<size_t>(info.frames * info.channels));
    sf_readf_short(file, contents.shorts.data(), info.frames);
    sf_close(file);
    return contents;
}

std::vector<std::vector<float>> constantChannels(uint32_t channels, uint32_t frames, float level) {
    return std::vector<std::vector<float>>(channels, std::vector<float>(frames, level));
}

}  // namespace marrowfen::testing
