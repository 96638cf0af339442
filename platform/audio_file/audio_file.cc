/*
 * Writes and reads sound files through libsndfile over descriptors opened here with POSIX calls,
 * and moves or removes files by path. The writer keeps its descriptor beside the library's handle,
 * so it can flush to disk after the library has completed the header. The reader hands its
 * descriptor over to the library. Failures come back as CaptureError values with a code and a
 * text.
 */
#include "platform/audio_file/audio_file.h"

#include <fcntl.h>
#include <sndfile.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace marrowfen {

namespace {

CaptureError posixError(const std::string& what, const std::string& path, int err) {
    return CaptureError{"posix", err, what + " " + path + ": " + std::strerror(err)};
}

// With a null file libsndfile reports its global error, which is what remains when an open failed
// or the handle is already closed.
CaptureError sndfileError(const std::string& what, const std::string& path, SNDFILE* file) {
    return CaptureError{"sndfile", sf_error(file), what + " " + path + ": " + sf_strerror(file)};
}

}  // namespace

AudioFileWriter::AudioFileWriter(std::string path, int fd, SNDFILE* file)
    : path_(std::move(path)), fd_(fd), file_(file) {}

AudioFileWriter::~AudioFileWriter() {
    closeQuietly();
}

std::variant<std::unique_ptr<AudioFileWriter>, CaptureError> AudioFileWriter::create(
    const std::string& path, const AudioFileSettings& settings) {
    // O_EXCL with O_NOFOLLOW: a link or file planted at the path after it was
    // cleared makes creation fail instead of redirecting the recording.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return posixError("cannot create", path, errno);

    SF_INFO info{};
    info.samplerate = static_cast<int>(settings.sampleRate);
    info.channels = static_cast<int>(settings.channels);
    info.format = SF_FORMAT_WAV | (settings.encoding == SampleEncoding::float32 ? SF_FORMAT_FLOAT
                                                                                : SF_FORMAT_PCM_16);
    // SF_FALSE leaves the descriptor open when the handle is closed, which closeDurably needs for
    // its fsync.
    SNDFILE* file = sf_open_fd(fd, SFM_RDWR, &info, SF_FALSE);
    if (file == nullptr) {
        auto error = sndfileError("cannot create", path, nullptr);
        ::close(fd);
        ::unlink(path.c_str());
        return error;
    }
    // The peak chunk would need a rescan at every header update and carries
    // nothing the recording needs.
    sf_command(file, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
    return std::unique_ptr<AudioFileWriter>(new AudioFileWriter(path, fd, file));
}

// The automatic setting acts on later writes only; the second command brings the header up to date
// with what has been written so far.
void AudioFileWriter::keepHeaderCurrent() {
    sf_command(file_, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
    sf_command(file_, SFC_UPDATE_HEADER_NOW, nullptr, 0);
}

std::optional<CaptureError> AudioFileWriter::writeFloat(const float* frames, int64_t count) {
    if (count == 0) return std::nullopt;
    // The count is in frames, not samples: with 2 channels a count of 100 takes 200 floats.
    if (sf_writef_float(file_, frames, count) != count)
        return sndfileError("cannot write", path_, file_);
    return std::nullopt;
}

std::optional<CaptureError> AudioFileWriter::writeInt16(const int16_t* frames, int64_t count) {
    if (count == 0) return std::nullopt;
    if (sf_writef_short(file_, frames, count) != count)
        return sndfileError("cannot write", path_, file_);
    return std::nullopt;
}

// The library's close comes first because it completes the header, which fsync must then cover. A
// failed close skips the fsync, but the descriptor is closed either way. Clearing both members
// makes a later call return none and leaves the destructor nothing to do.
std::optional<CaptureError> AudioFileWriter::closeDurably() {
    if (file_ == nullptr) return std::nullopt;
    std::optional<CaptureError> error;
    if (sf_close(file_) != 0) error = sndfileError("cannot complete", path_, nullptr);
    file_ = nullptr;
    if (!error && ::fsync(fd_) != 0) error = posixError("cannot flush", path_, errno);
    ::close(fd_);
    fd_ = -1;
    return error;
}

void AudioFileWriter::closeQuietly() {
    if (file_ != nullptr) sf_close(file_);
    file_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

AudioFileReader::AudioFileReader(SNDFILE* file, int64_t frames, uint32_t channels, double rate)
    : file_(file), frames_(frames), channels_(channels), sampleRate_(rate) {}

AudioFileReader::~AudioFileReader() {
    sf_close(file_);
}

std::variant<std::unique_ptr<AudioFileReader>, CaptureError> AudioFileReader::open(
    const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return posixError("cannot open", path, errno);
    SF_INFO info{};
    // SF_TRUE gives the descriptor to the library, so the destructor's sf_close closes it too.
    SNDFILE* file = sf_open_fd(fd, SFM_READ, &info, SF_TRUE);
    if (file == nullptr) {
        auto error = sndfileError("cannot open", path, nullptr);
        ::close(fd);
        return error;
    }
    return std::unique_ptr<AudioFileReader>(new AudioFileReader(
        file, info.frames, static_cast<uint32_t>(info.channels), info.samplerate));
}

std::variant<int64_t, CaptureError> AudioFileReader::readFloat(float* frames, int64_t count) {
    const sf_count_t got = sf_readf_float(file_, frames, count);
    // A short read at the end of the file is no error. With 150 frames left, calls for 100 return
    // 100, 50 and then 0.
    if (got < count && sf_error(file_) != SF_ERR_NO_ERROR) {
        return sndfileError("cannot read", "", file_);
    }
    return static_cast<int64_t>(got);
}

namespace files {

void removeItem(const std::string& path) {
    ::unlink(path.c_str());
}

std::string directoryOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    // Cutting at index 0 would leave an empty string for /out.wav, so the root has its own case;
    // /a/out.wav gives /a.
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::optional<CaptureError> moveItem(const std::string& from, const std::string& to) {
    // rename replaces an existing file at the target in one step, but works only within one file
    // system; across two it fails and the error is returned.
    if (::rename(from.c_str(), to.c_str()) != 0) return posixError("cannot move to", to, errno);
    // Make the new name itself survive a power loss.
    const int dir = ::open(directoryOf(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return std::nullopt;
}

}  // namespace files

}  // namespace marrowfen
