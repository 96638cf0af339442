/*
 * Writes a recording through libsndfile into one open descriptor and sees that the result has a
 * name in its directory. replace() makes a partial file, puts the headers in it and only then
 * names it; the write calls feed the encoder and end in written(), which notes the size to fall
 * back to. close() ends the stream, flushes the file and checks through giveName() that the name
 * still leads to it. The descriptor outlives the encoder handle, because cutting, flushing and
 * copying come after sf_close.
 */
#include "file/encoded_file.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace marrowfen {

namespace {

Error posixError(const std::string& what, const std::string& path, int err) {
    return Error{"posix", err, what + " " + path + ": " + std::strerror(err)};
}

Error sndfileError(const std::string& what, const std::string& path, SNDFILE* file) {
    return Error{"sndfile", sf_error(file), what + " " + path + ": " + sf_strerror(file)};
}

// libsndfile maps its compression level for Opus linearly onto the bitrate
// of each channel: 0 is 256 kb/s, 1 is 6 kb/s.
double opusLevelFor(int bitsPerSecond) {
    // The default 32000 gives 224000 / 250000 = 0.896; 300000 would give -0.176 and is clamped to
    // 0, the highest bitrate.
    const double level = (256000.0 - bitsPerSecond) / 250000.0;
    return std::clamp(level, 0.0, 1.0);
}

std::optional<uint64_t> sizeOf(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return static_cast<uint64_t>(st.st_size);
}

// All of what fd holds, from its start, at the end of to.
std::optional<Error> copyAll(int from, int to, const std::string& path) {
    off_t in = 0;
    for (;;) {
        const ssize_t n = ::copy_file_range(from, &in, to, nullptr, 1 << 30, 0);
        if (n == 0) return std::nullopt;
        if (n > 0) continue;
        if (errno == EINTR) continue;
        // These four are taken to mean that the kernel or the file systems cannot copy this way,
        // so plain reads and writes take over; anything else, such as a full disk, is final.
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
            return posixError("cannot copy the recording to", path, errno);
        }
        break;
    }
    // in and the position of to have moved by the same amount so far, so this loop carries on
    // without a gap or a repeat.
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t n = ::pread(from, buffer.data(), buffer.size(), in);
        if (n == 0) return std::nullopt;
        if (n < 0) {
            if (errno == EINTR) continue;
            return posixError("cannot copy the recording to", path, errno);
        }
        // write may take less than it was given: if 700000 of 1048576 bytes went out, the next
        // round offers the other 348576.
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(to, buffer.data() + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0)
                return posixError("cannot copy the recording to", path, w < 0 ? errno : EIO);
            done += w;
        }
        in += n;
    }
}

}  // namespace

EncodedFileWriter::EncodedFileWriter(files::Directory directory, std::string path, std::string name,
                                     int fd)
    : directory_(std::move(directory)), path_(std::move(path)), name_(std::move(name)), fd_(fd) {}

EncodedFileWriter::~EncodedFileWriter() {
    close();
}

std::variant<std::unique_ptr<EncodedFileWriter>, Error> EncodedFileWriter::replace(
    const std::string& path, const EncodedFileSettings& settings) {
    auto prepared = files::prepareOutputPath(path);
    if (auto* error = std::get_if<Error>(&prepared)) return *error;
    auto& [directory, name] = std::get<files::PreparedPath>(prepared);
    auto made = directory.makePartial(true);
    if (auto* error = std::get_if<Error>(&made)) {
        return files::creationError(path, directory.path(), static_cast<int>(error->code));
    }
    const auto partial = std::get<files::Directory::Partial>(made);
    // From here on the writer owns the descriptor, and a failure below
    // removes the partial it names, if any.
    std::unique_ptr<EncodedFileWriter> writer(
        new EncodedFileWriter(std::move(directory), path, name, partial.fd));
    // Unlinks the name a partial has where unnamed files are not supported. The writer's
    // destructor closes the descriptor when replace() returns.
    auto abandon = [&](Error error) -> Error {
        if (!partial.name.empty()) ::unlinkat(writer->directory_.fd(), partial.name.c_str(), 0);
        return error;
    };

    SF_INFO info{};
    info.samplerate = static_cast<int>(settings.sampleRate);
    info.channels = static_cast<int>(settings.channels);
    info.format = settings.codec == Codec::flac ? (SF_FORMAT_FLAC | SF_FORMAT_PCM_16)
                                                : (SF_FORMAT_OGG | SF_FORMAT_OPUS);
    // The descriptor stays ours, as for the WAV reader.
    writer->file_ = sf_open_fd(partial.fd, SFM_WRITE, &info, SF_FALSE);
    if (writer->file_ == nullptr) return abandon(sndfileError("cannot create", path, nullptr));
    if (settings.codec == Codec::flac) {
        double level = settings.flacCompression;
        sf_command(writer->file_, SFC_SET_COMPRESSION_LEVEL, &level, sizeof level);
    } else {
        double level = opusLevelFor(settings.bitsPerSecondPerChannel);
        double latency = settings.pageLatencyMs;
        sf_command(writer->file_, SFC_SET_COMPRESSION_LEVEL, &level, sizeof level);
        sf_command(writer->file_, SFC_SET_OGG_PAGE_LATENCY_MS, &latency, sizeof latency);
    }
    // The headers go out now, so the file is whole before it has a name.
    errno = 0;
    sf_command(writer->file_, SFC_UPDATE_HEADER_NOW, nullptr, 0);
    if (sf_error(writer->file_) != SF_ERR_NO_ERROR) {
        // A full disk or a quota says so in the WAV path's words.
        const int err = errno;
        if (sf_error(writer->file_) == SF_ERR_SYSTEM && err != 0) {
            return abandon(files::creationError(path, writer->directory_.path(), err));
        }
        return abandon(sndfileError("cannot create", path, writer->file_));
    }
    const auto size = sizeOf(partial.fd);
    if (!size || *size == 0) return abandon(posixError("cannot create", path, errno ? errno : EIO));
    // The headers are the first whole content: if the very first write fails, the file is cut back
    // to them and not to nothing.
    writer->goodSize_ = *size;
    ::fsync(partial.fd);

    // A name planted meanwhile makes this fail rather than be replaced.
    const auto& dir = writer->directory_;
    // An unnamed file that fails to link vanishes when its descriptor closes, so only the named
    // branch needs abandon.
    if (partial.name.empty()) {
        if (auto error = dir.link(partial.fd, name)) {
            return files::creationError(path, dir.path(), static_cast<int>(error->code));
        }
    } else if (const int err = dir.moveIfFree(partial.name, name); err != 0) {
        return abandon(files::creationError(path, dir.path(), err));
    }
    struct stat st {};
    ::fstat(partial.fd, &st);
    writer->identity_ = files::FileIdentity{st.st_dev, st.st_ino};
    // Until this is set, close() does not look for a name, so a writer given up on above leaves no
    // file behind.
    writer->placed_ = true;
    return writer;
}

std::optional<Error> EncodedFileWriter::writeInt16(const int16_t* frames, int64_t count) {
    if (!file_) return written(count, -1);
    errno = 0;
    return written(count, sf_writef_short(file_, frames, count));
}

std::optional<Error> EncodedFileWriter::writeFloat(const float* frames, int64_t count) {
    if (!file_) return written(count, -1);
    errno = 0;
    return written(count, sf_writef_float(file_, frames, count));
}

std::optional<Error> EncodedFileWriter::written(int64_t asked, int64_t got) {
    if (!file_) {
        return Error{"posix", EIO,
                     "cannot write to " + path_ +
                         ": the file ended at an earlier write error; it keeps what was "
                         "recorded before"};
    }
    // A short count is a failure even without an error code. frames_ grows by whole calls only: if
    // 300 of 480 frames go in, none of them is counted.
    if (got == asked && sf_error(file_) == SF_ERR_NO_ERROR) {
        frames_ += asked;
        if (const auto size = sizeOf(fd_)) goodSize_ = *size;
        return std::nullopt;
    }
    // Saved before any other call can change it; the error is also built before endStream() frees
    // the handle it is read from.
    const int err = errno;
    Error error = sf_error(file_) == SF_ERR_SYSTEM && err != 0
                      ? posixError("cannot write to", path_, err)
                      : sndfileError("cannot write to", path_, file_);
    // Set before endStream(), which cuts the file back only when it sees this.
    broken_ = true;
    endStream();
    return error;
}

// Ends the encoded stream; after a failed write, cuts off whatever part of a
// frame or page got past the last whole one.
std::optional<Error> EncodedFileWriter::endStream() {
    if (!file_) return std::nullopt;
    std::optional<Error> error;
    // sf_close writes out what the encoder still holds, so the cut below has to come after it. The
    // handle is gone even on failure, hence the null here and the reset next.
    if (sf_close(file_) != 0 && !broken_) error = sndfileError("cannot complete", path_, nullptr);
    file_ = nullptr;
    if (broken_ && ::ftruncate(fd_, static_cast<off_t>(goodSize_)) != 0 && !error) {
        error = posixError("cannot complete", path_, errno);
    }
    return error;
}

// The stream must be complete before it is flushed, and giveName() may copy from fd_, so the
// descriptor closes last. The first error is the one reported, but no step is skipped because of
// it.
EncodedFileWriter::Closed EncodedFileWriter::close() {
    if (fd_ < 0) return {};
    Closed closed;
    closed.error = endStream();
    if (::fsync(fd_) != 0 && !closed.error) closed.error = posixError("cannot flush", path_, errno);
    Closed named = placed_ ? giveName() : Closed{};
    if (!closed.error) closed.error = named.error;
    closed.keptAs = named.keptAs;
    if (::close(fd_) != 0 && !closed.error)
        closed.error = posixError("cannot complete", path_, errno);
    fd_ = -1;
    return closed;
}

// Another run on the same path removed this file's name and may have put its
// own there: this file then goes back under a free name, as a copy, since a
// file that has lost its last name cannot be given one again.
EncodedFileWriter::Closed EncodedFileWriter::giveName() {
    // fd_ is still open, so the inode cannot have been reused and equal identities mean the same
    // file. A missing name gives none, which is unequal too.
    if (directory_.identify(name_) == identity_) return {};
    auto made = directory_.makePartial(true);
    if (auto* error = std::get_if<Error>(&made)) return {*error, {}};
    const auto partial = std::get<files::Directory::Partial>(made);
    // Closes the copy on every way out and removes its name unless it was kept; closing also drops
    // the lock that keeps other runs from sweeping it.
    struct Guard {
        const files::Directory& directory;
        files::Directory::Partial partial;
        bool kept = false;
        ~Guard() {
            if (!kept && !partial.name.empty()) ::unlinkat(directory.fd(), partial.name.c_str(), 0);
            ::close(partial.fd);
        }
    } guard{directory_, partial};
    if (auto error = copyAll(fd_, partial.fd, path_)) return {error, {}};
    if (::fsync(partial.fd) != 0) return {posixError("cannot flush", path_, errno), {}};
    // moveToFreeName works on names, so an unnamed copy first gets a partial's name.
    if (guard.partial.name.empty()) {
        guard.partial.name = directory_.freshPartialName();
        if (auto error = directory_.link(partial.fd, guard.partial.name)) {
            // The link failed, so a file under that name is not ours and the guard must not remove
            // it.
            guard.partial.name.clear();
            return {
                posixError("cannot copy the recording to", path_, static_cast<int>(error->code)),
                {}};
        }
    }
    auto moved = files::moveToFreeName(directory_, guard.partial.name, name_, path_);
    if (auto* error = std::get_if<Error>(&moved)) return {*error, {}};
    guard.kept = true;
    const auto& taken = std::get<std::string>(moved);
    // The path was free again, so there is nothing to tell. With another take.flac there, the copy
    // would become take-1.flac and keptAs its joined path.
    if (taken == name_) return {};
    return {std::nullopt, files::joinedPath(directory_.path(), taken)};
}

}  // namespace marrowfen
