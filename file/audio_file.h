#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/error.h"
#include "file/output_path.h"
#include "file/wav_header.h"

typedef struct sf_private_tag SNDFILE;

namespace marrowfen {

// What a new file stores: always a mono-or-more WAV file of this encoding.
struct AudioFileSettings {
    SampleEncoding encoding = SampleEncoding::float32;
    double sampleRate = 44100.0;
    uint32_t channels = 1;
    // The frames the file will hold, when known before it is written. A file
    // known to fit plain WAV gets no room for the RF64 header (a 16-bit file
    // then has the classic 44-byte header); one known not to fit is RF64.
    int64_t expectedFrames = -1;
    // The largest RIFF size written as plain WAV; tests lower it to cross
    // the switch to RF64 without writing 4 GiB.
    uint64_t plainWavLimit = kPlainWavLimit;
};

// A WAV file open for writing, created afresh with mode 0600: creation fails
// rather than open anything already at the path or follow a symbolic link
// there.
//
// The samples go to the file at an offset the writer keeps itself, and the
// header is rewritten in place, so a failed write (a full disk) neither moves
// the next one nor touches what is already there: a block is written whole
// or not at all, and the header never counts frames that are not on disk.
//
// Not thread-safe: one caller at a time (the recorder holds its sink lock).
class AudioFileWriter {
  public:
    // While refreshing periodically, the header lags the data by less than
    // this much audio, and by less than this much time as long as writes keep
    // coming (nothing refreshes it between writes).
    static constexpr std::chrono::milliseconds kHeaderRefreshInterval{100};
    using Clock = std::chrono::steady_clock::time_point (*)();

    // Creates the file at path, failing if anything is there.
    static std::variant<std::unique_ptr<AudioFileWriter>, Error> create(
        const std::string& path, const AudioFileSettings& settings);
    // Creates the file at path in place of a regular file or symbolic link
    // there (see files::prepareOutputPath); anything else at the path is an
    // error and is left alone. The descriptions say what to do.
    static std::variant<std::unique_ptr<AudioFileWriter>, Error> replace(
        const std::string& path, const AudioFileSettings& settings);
    // Creates a file in directory that no one sees until it is linked into
    // place (name() is empty), or, where the file system cannot do that (or
    // unnamed is false), a partial file under a fresh name that a later run
    // may recognise and remove once this process is gone (see
    // files::Directory::makePartial).
    static std::variant<std::unique_ptr<AudioFileWriter>, Error> createTemporary(
        const files::Directory& directory, const AudioFileSettings& settings, bool unnamed = true);

    // Closes without reporting errors; call close() to learn of them.
    ~AudioFileWriter();
    AudioFileWriter(const AudioFileWriter&) = delete;
    AudioFileWriter& operator=(const AudioFileWriter&) = delete;

    // Rewrites the header after every write, so the file on disk is a valid
    // WAV holding every frame written so far, whenever the process dies.
    void keepHeaderCurrent();
    // Rewrites the header once kHeaderRefreshInterval has passed, or that
    // much audio was written, since the last time; checked at each write. A
    // process killed outright leaves a valid WAV that counts every frame
    // written up to kHeaderRefreshInterval before. clock is for tests.
    void refreshHeaderPeriodically(Clock clock = &std::chrono::steady_clock::now);
    // Brings the header up to every frame written, if it is behind and the
    // header is refreshed at all (not only at close): for a pause in the
    // writes, after which the header would otherwise lag until the next one.
    std::optional<Error> catchUpHeader();

    // Appends frames (interleaved when channels > 1) of the file's encoding.
    // None on success. On an error none of the block is in the file, unless
    // the error is about the header: then the block is written and counted
    // but the header on disk is behind (framesWritten() tells).
    std::optional<Error> writeFloat(const float* frames, int64_t count);
    std::optional<Error> writeInt16(const int16_t* frames, int64_t count);

    // Completes the header (flushing the data to the disk when durably) and
    // keeps the file open: what is on disk is then a whole WAV file.
    std::optional<Error> complete(bool durably = false);
    // Completes the header and closes the file: an error if either failed.
    // Later calls do nothing.
    std::optional<Error> close();
    // The same, flushing the data to the disk before closing.
    std::optional<Error> closeDurably();

    // The frames on disk, all of which the final header counts.
    int64_t framesWritten() const { return frames_; }
    // Whether the header on disk is RF64 (the data outgrew plain WAV).
    bool isRf64() const { return headerRf64_; }
    const std::string& path() const { return path_; }
    // The descriptor, while open: the file itself, whatever its name now is.
    int fd() const { return fd_; }
    // The name in its directory (for createTemporary, the fresh name or none).
    const std::string& name() const { return name_; }
    const files::FileIdentity& identity() const { return identity_; }

    // Counts frames as written without writing them, leaving a hole (zeros in
    // a sparse file), so tests can reach 4 GiB quickly.
    std::optional<Error> skipFramesForTesting(int64_t count);

  private:
    enum class Refresh { atClose, everyWrite, periodic };

    AudioFileWriter(int fd, std::string path, std::string name, const AudioFileSettings& settings);
    static std::variant<std::unique_ptr<AudioFileWriter>, Error> adopt(
        int fd, std::string path, std::string name, const AudioFileSettings& settings);
    std::optional<Error> write(const void* frames, int64_t count, SampleEncoding encoding);
    std::optional<Error> writeHeader();
    std::optional<Error> finish(bool durably);
    uint64_t dataStart() const { return layout_.headerSize(); }

    int fd_ = -1;
    std::string path_;
    std::string name_;
    files::FileIdentity identity_;
    WavLayout layout_;
    uint64_t plainWavLimit_;
    int64_t frames_ = 0;
    int64_t headerFrames_ = -1;  // counted by the header on disk
    bool headerRf64_ = false;
    bool tailDirty_ = false;  // a failed write may have left bytes past the data
    Refresh refresh_ = Refresh::atClose;
    Clock clock_ = nullptr;
    std::chrono::steady_clock::time_point lastRefresh_{};  // of the last periodic attempt
    int64_t attemptFrames_ = 0;                            // frames_ at that attempt
    int64_t refreshFrames_ = 0;                            // kHeaderRefreshInterval of audio
};

// A sound file open for reading; samples come back as float.
class AudioFileReader {
  public:
    static std::variant<std::unique_ptr<AudioFileReader>, Error> open(const std::string& path);
    // Opens name in directory; path names it in errors.
    static std::variant<std::unique_ptr<AudioFileReader>, Error> openIn(
        const files::Directory& directory, const std::string& name, const std::string& path);
    // Reads the file writer holds open, through a descriptor of its own:
    // the file written, even if its name was removed or taken meanwhile.
    static std::variant<std::unique_ptr<AudioFileReader>, Error> openWritten(
        const AudioFileWriter& writer);
    ~AudioFileReader();
    AudioFileReader(const AudioFileReader&) = delete;
    AudioFileReader& operator=(const AudioFileReader&) = delete;

    int64_t length() const { return frames_; }
    // The file read, whatever name it has now.
    const files::FileIdentity& identity() const { return identity_; }
    uint32_t channels() const { return channels_; }
    double sampleRate() const { return sampleRate_; }
    // Reads up to count frames into frames; the number read, or an error.
    std::variant<int64_t, Error> readFloat(float* frames, int64_t count);

  private:
    AudioFileReader(int fd, SNDFILE* file, int64_t frames, uint32_t channels, double rate);
    static std::variant<std::unique_ptr<AudioFileReader>, Error> fromDescriptor(
        int fd, const std::string& path);

    int fd_;  // ours to close, after libsndfile is done with it
    SNDFILE* file_;
    int64_t frames_;
    uint32_t channels_;
    double sampleRate_;
    files::FileIdentity identity_;
};

// File-system operations the output path needs.
namespace files {
// Removes a file or link at path (never what a link points to). Failure,
// including nothing being there, is ignored.
void removeItem(const std::string& path);
// Renames from over to and makes the rename durable; none on success.
std::optional<Error> moveItem(const std::string& from, const std::string& to);
// The directory part of path ("." for a bare name).
std::string directoryOf(const std::string& path);
}  // namespace files

}  // namespace marrowfen
