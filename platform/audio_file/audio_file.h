#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/error.h"

typedef struct sf_private_tag SNDFILE;

namespace marrowfen {

enum class SampleEncoding { float32, int16 };

// What a new file stores: always a mono-or-more WAV file of this encoding.
struct AudioFileSettings {
    SampleEncoding encoding = SampleEncoding::float32;
    double sampleRate = 44100.0;
    uint32_t channels = 1;
};

// A WAV file open for writing. The file is created afresh: the call fails
// rather than open anything already at the path or follow a symbolic link
// there. Closing (destruction, or the last shared reference going) completes
// the header.
class AudioFileWriter {
  public:
    static std::variant<std::unique_ptr<AudioFileWriter>, CaptureError> create(
        const std::string& path, const AudioFileSettings& settings);
    ~AudioFileWriter();
    AudioFileWriter(const AudioFileWriter&) = delete;
    AudioFileWriter& operator=(const AudioFileWriter&) = delete;

    // Rewrite the header after every write, so the file on disk is a valid
    // WAV holding every frame written so far, whenever the process dies.
    void keepHeaderCurrent();

    // Appends frames (interleaved when channels > 1). None on success.
    std::optional<CaptureError> writeFloat(const float* frames, int64_t count);
    std::optional<CaptureError> writeInt16(const int16_t* frames, int64_t count);

    // Completes the header, flushes the data to the disk and closes the file.
    std::optional<CaptureError> closeDurably();

    const std::string& path() const { return path_; }

  private:
    AudioFileWriter(std::string path, int fd, SNDFILE* file);
    void closeQuietly();

    std::string path_;
    int fd_;
    SNDFILE* file_;
};

// A sound file open for reading; samples come back as float.
class AudioFileReader {
  public:
    static std::variant<std::unique_ptr<AudioFileReader>, CaptureError> open(
        const std::string& path);
    ~AudioFileReader();
    AudioFileReader(const AudioFileReader&) = delete;
    AudioFileReader& operator=(const AudioFileReader&) = delete;

    int64_t length() const { return frames_; }
    uint32_t channels() const { return channels_; }
    double sampleRate() const { return sampleRate_; }
    // Reads up to count frames into frames; the number read, or an error.
    std::variant<int64_t, CaptureError> readFloat(float* frames, int64_t count);

  private:
    AudioFileReader(SNDFILE* file, int64_t frames, uint32_t channels, double rate);

    SNDFILE* file_;
    int64_t frames_;
    uint32_t channels_;
    double sampleRate_;
};

// File-system operations the output path needs.
namespace files {
// Removes a file or link at path (never what a link points to). Failure,
// including nothing being there, is ignored.
void removeItem(const std::string& path);
// Renames from over to and makes the rename durable; none on success.
std::optional<CaptureError> moveItem(const std::string& from, const std::string& to);
// The directory part of path ("." for a bare name).
std::string directoryOf(const std::string& path);
}  // namespace files

}  // namespace marrowfen
