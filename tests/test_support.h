#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/scripted/scripted_capture.h"
#include "session/audio_recorder.h"

namespace marrowfen::testing {

// Collects status lines as the recorder writes them.
class CapturedLines final : public LineSink {
  public:
    void writeLine(std::string_view line) override;
    void flush() override;
    std::vector<std::string> lines() const;
    int flushes() const;
    // Lines written since the last flush.
    std::vector<std::string> unflushed() const;
    void clear();

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;  // mutex_
    size_t flushedUpTo_ = 0;          // mutex_
    int flushes_ = 0;                 // mutex_
};

class CapturedBytes final : public ByteSink {
  public:
    void writeAll(const uint8_t* data, size_t size) override;
    std::vector<uint8_t> bytes() const;
    size_t writes() const;

  private:
    mutable std::mutex mutex_;
    std::vector<uint8_t> bytes_;  // mutex_
    size_t writes_ = 0;           // mutex_
};

// Collects the events (--events-fd) as the recorder writes them.
class CapturedEvents final : public JsonLineSink {
  public:
    void writeObject(std::string object, Kind kind) override;
    std::vector<std::string> objects() const;
    // The objects of one event, as {"event":"name",...}.
    std::vector<std::string> named(std::string_view event) const;

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> objects_;  // mutex_
};

// A temporary directory removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    std::string path(const std::string& name) const { return (root_ / name).string(); }
    const std::filesystem::path& root() const { return root_; }

  private:
    std::filesystem::path root_;
};

// A recorder on a scripted capture service, with its lines, stdout bytes
// and exit statuses captured. The test thread plays the main thread.
class Harness {
  public:
    explicit Harness(ScriptedCaptureService::Script script = {}, std::string outName = "out.wav",
                     int64_t timeoutSeconds = 180, ResamplerChoice resampling = {});
    ~Harness();

    AudioRecorder& recorder() { return *recorder_; }
    std::shared_ptr<AudioRecorder> recorderPtr() { return recorder_; }
    ScriptedCaptureService& capture() { return *capture_; }
    MainQueue& mainQueue() { return mainQueue_; }
    CapturedLines& log() { return log_; }
    CapturedBytes& out() { return out_; }
    TempDir& dir() { return dir_; }
    std::string outPath() const { return outPath_; }
    std::vector<int> exits() const;
    // Serves the main queue until an exit was recorded or the wait ran out.
    bool runMainUntilExit(std::chrono::milliseconds limit = std::chrono::seconds(10));

    // Feeds one block and waits for it to be handled.
    void feed(AudioBlock block);
    void feedChannels(double rate, const std::vector<std::vector<float>>& channels);
    void feedLevel(double rate, uint32_t channels, uint32_t frames, float level);

    void setStopWait(std::chrono::milliseconds wait);
    // How long the set-up waits for each answer; the recorder's own otherwise.
    void setSetupWait(std::chrono::milliseconds wait);
    // A new recorder that also writes its events, each with "t":0.000.
    void recordEvents();
    CapturedEvents& events() { return events_; }

  private:
    // A new recorder in place of the old one, with the waits and events set.
    void rebuild();

    TempDir dir_;
    std::chrono::milliseconds stopWait_{300};
    std::optional<std::chrono::milliseconds> setupWait_;
    std::string outPath_;
    CapturedLines log_;
    CapturedBytes out_;
    CapturedEvents events_;
    std::unique_ptr<EventLog> eventLog_;
    MainQueue mainQueue_;
    mutable std::mutex exitMutex_;
    std::vector<int> exits_;  // exitMutex_
    std::unique_ptr<TaskPool> tasks_;
    std::unique_ptr<ScriptedCaptureService> capture_;
    ResamplerChoice resampling_;
    std::shared_ptr<AudioRecorder> recorder_;
};

// Reads a WAV file back: format facts and samples as float.
struct WavContents {
    int format = 0;  // libsndfile major|subtype
    int channels = 0;
    int sampleRate = 0;
    std::vector<float> samples;
    std::vector<int16_t> shorts;
};
std::optional<WavContents> readWav(const std::string& path);

// A stereo-or-more block of one level per channel.
std::vector<std::vector<float>> constantChannels(uint32_t channels, uint32_t frames, float level);

}  // namespace marrowfen::testing
