/*
 * Writes WAV recordings whose header can be kept in step while they grow, and reads sound files
 * back through libsndfile. The ways to make a writer each check the settings, obtain a new file
 * and meet in adopt, which writes a header for zero frames. After that, the count of whole frames
 * decides both where the next block lands and what the header says. The header may lag behind the
 * samples by as much as the refresh mode allows, until complete brings the tail and the header
 * into line. The ways to open a reader also meet in one function, which takes over the descriptor.
 */
#include "file/audio_file.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace marrowfen {

namespace {

Error posixError(const std::string& what, const std::string& path, int err) {
    return Error{"posix", err, what + " " + path + ": " + std::strerror(err)};
}

// The file may be null, after a failed open: libsndfile then reports the error of that open.
Error sndfileError(const std::string& what, const std::string& path, SNDFILE* file) {
    return Error{"sndfile", sf_error(file), what + " " + path + ": " + sf_strerror(file)};
}

// Read and write, although the writer itself just writes: openWritten duplicates this descriptor
// to read from it.
constexpr int kCreateFlags = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
constexpr mode_t kCreateMode = 0600;
// Non-blocking, so that a FIFO put at the path cannot hold the opening up.
constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// Writes all of size bytes at offset; the errno of the failure, or 0.
int writeAllAt(int fd, const uint8_t* bytes, uint64_t size, uint64_t offset) {
    // Counts the bytes that got through, since pwrite may take fewer than it is given; the next
    // round goes on from there.
    uint64_t done = 0;
    while (done < size) {
        // At most 1 GiB a call, so the result fits ssize_t and stays below what Linux transfers at
        // once.
        const size_t chunk = static_cast<size_t>(std::min<uint64_t>(size - done, 1u << 30));
        const ssize_t n = ::pwrite(fd, bytes + done, chunk, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // No progress and no errno: reported as EIO, as trying again could loop for ever.
        if (n == 0) return EIO;
        done += static_cast<uint64_t>(n);
    }
    return 0;
}

// The rate is rounded to whole hertz, so 44100.4 is stored as 44100. A negative expectedFrames
// means the length is unknown, and roomForRf64 then keeps its default. Otherwise room is made just
// when the expected frames do not fit the plain form, which also makes that form's capacity a hard
// limit in write.
WavLayout layoutFor(const AudioFileSettings& settings) {
    WavLayout layout;
    layout.encoding = settings.encoding;
    layout.channels = settings.channels;
    layout.sampleRate = static_cast<uint32_t>(std::lround(settings.sampleRate));
    if (settings.expectedFrames >= 0) {
        layout.roomForRf64 = false;  // first ask whether the short form will do
        layout.roomForRf64 = !layout.fitsPlain(static_cast<uint64_t>(settings.expectedFrames),
                                               settings.plainWavLimit);
    }
    return layout;
}

// The header's fields hold these; nothing is created for settings they cannot.
std::optional<Error> unsupported(const std::string& path, const AudioFileSettings& settings) {
    // Written as what is accepted, so a NaN rate fails the comparisons and is refused. The bounds
    // also keep the rounding to uint32_t in layoutFor within range.
    if (settings.channels >= 1 && settings.channels <= 1024 && settings.sampleRate >= 1.0 &&
        settings.sampleRate <= 1e7) {
        return std::nullopt;
    }
    return Error{"posix", EINVAL,
                 "cannot create " + path + ": " + std::to_string(settings.channels) +
                     " channels at " + std::to_string(settings.sampleRate) +
                     " Hz is not a format we write"};
}

// "takes/a.wav" gives "a.wav", and a path without a slash is its own name.
std::string baseName(const std::string& path) {
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

AudioFileWriter::AudioFileWriter(int fd, std::string path, std::string name,
                                 const AudioFileSettings& settings)
    : fd_(fd),
      path_(std::move(path)),
      name_(std::move(name)),
      layout_(layoutFor(settings)),
      plainWavLimit_(settings.plainWavLimit) {
    // The frames that fill one refresh interval at the stated rate, rounded up and at least 1.
    // Were the interval one second, 44100.5 Hz would give 44101.
    const double perInterval =
        settings.sampleRate * std::chrono::duration<double>(kHeaderRefreshInterval).count();
    refreshFrames_ = std::max<int64_t>(1, static_cast<int64_t>(std::ceil(perInterval)));
}

// A writer dropped without close still gets its tail and header completed, but an error has
// nowhere to go and nothing is flushed to disk. After close this does nothing, since fd_ is -1.
AudioFileWriter::~AudioFileWriter() {
    finish(false);
}

std::variant<std::unique_ptr<AudioFileWriter>, Error> AudioFileWriter::adopt(
    int fd, std::string path, std::string name, const AudioFileSettings& settings) {
    // The mode given to open only narrows under the umask; make it exact.
    ::fchmod(fd, kCreateMode);
    struct stat st {};
    ::fstat(fd, &st);
    // From here the writer owns fd: if the header fails below, its destructor closes the
    // descriptor, and the caller has just the name left to remove.
    std::unique_ptr<AudioFileWriter> writer(
        new AudioFileWriter(fd, std::move(path), std::move(name), settings));
    writer->identity_ = files::FileIdentity{st.st_dev, st.st_ino};
    // A valid, empty WAV from the start.
    if (auto error = writer->writeHeader()) return *error;
    return writer;
}

std::variant<std::unique_ptr<AudioFileWriter>, Error> AudioFileWriter::create(
    const std::string& path, const AudioFileSettings& settings) {
    // O_EXCL with O_NOFOLLOW: a link or file planted at the path after it was
    // cleared makes creation fail instead of redirecting the recording.
    if (auto error = unsupported(path, settings)) return *error;
    const int fd = ::open(path.c_str(), kCreateFlags, kCreateMode);
    if (fd < 0) return posixError("cannot create", path, errno);
    auto adopted = adopt(fd, path, baseName(path), settings);
    // The descriptor is already closed here; this takes away the name, so a failed creation leaves
    // no stub behind.
    if (std::holds_alternative<Error>(adopted)) ::unlink(path.c_str());
    return adopted;
}

std::variant<std::unique_ptr<AudioFileWriter>, Error> AudioFileWriter::replace(
    const std::string& path, const AudioFileSettings& settings) {
    if (auto error = unsupported(path, settings)) return *error;
    auto prepared = files::prepareOutputPath(path);
    if (auto* error = std::get_if<Error>(&prepared)) return *error;
    auto& [directory, name] = std::get<files::PreparedPath>(prepared);
    // Opened relative to the prepared directory's descriptor, so the file lands in that same
    // directory even if its path is renamed meanwhile. The removal below goes through it too.
    const int fd = ::openat(directory.fd(), name.c_str(), kCreateFlags, kCreateMode);
    if (fd < 0) return files::creationError(path, directory.path(), errno);
    auto adopted = adopt(fd, path, name, settings);
    if (std::holds_alternative<Error>(adopted)) ::unlinkat(directory.fd(), name.c_str(), 0);
    return adopted;
}

std::variant<std::unique_ptr<AudioFileWriter>, Error> AudioFileWriter::createTemporary(
    const files::Directory& directory, const AudioFileSettings& settings, bool unnamed) {
    if (auto error = unsupported(directory.path(), settings)) return *error;
    auto made = directory.makePartial(unnamed);
    if (auto* error = std::get_if<Error>(&made)) return *error;
    auto& partial = std::get<files::Directory::Partial>(made);
    // This path serves the error messages; the writer's name stays empty for an unnamed file,
    // which also has nothing to unlink on failure.
    const std::string path =
        directory.path() + "/" + (partial.name.empty() ? std::string("(unnamed)") : partial.name);
    auto adopted = adopt(partial.fd, path, partial.name, settings);
    if (std::holds_alternative<Error>(adopted) && !partial.name.empty()) {
        ::unlinkat(directory.fd(), partial.name.c_str(), 0);
    }
    return adopted;
}

void AudioFileWriter::keepHeaderCurrent() {
    refresh_ = Refresh::everyWrite;
}

// The clock is called at once and then at the writes, so it must be callable from here on. Time
// and frames are both counted from this moment; a header that already lags waits for the next
// refresh or for catchUpHeader.
void AudioFileWriter::refreshHeaderPeriodically(Clock clock) {
    refresh_ = Refresh::periodic;
    clock_ = clock;
    lastRefresh_ = clock_();
    attemptFrames_ = frames_;
}

// Does nothing when the file is closed, when the header is left for the close, or when it already
// states the current count. In periodic mode the marks move before the attempt, so a failure here
// also waits out the interval before write tries again.
std::optional<Error> AudioFileWriter::catchUpHeader() {
    if (fd_ < 0 || refresh_ == Refresh::atClose || headerFrames_ == frames_) return std::nullopt;
    if (refresh_ == Refresh::periodic) {
        attemptFrames_ = frames_;
        lastRefresh_ = clock_();
    }
    return writeHeader();
}

std::optional<Error> AudioFileWriter::writeFloat(const float* frames, int64_t count) {
    return write(frames, count, SampleEncoding::float32);
}

std::optional<Error> AudioFileWriter::writeInt16(const int16_t* frames, int64_t count) {
    return write(frames, count, SampleEncoding::int16);
}

std::optional<Error> AudioFileWriter::write(const void* frames, int64_t count,
                                            SampleEncoding encoding) {
    if (fd_ < 0) return Error{"posix", EBADF, "cannot write to " + path_ + ": it is closed"};
    // The samples go to the file as they are in memory, with no conversion, so the type must be
    // the one the header states.
    if (encoding != layout_.encoding || count < 0) {
        return Error{"posix", EINVAL, "cannot write to " + path_ + ": wrong sample type or count"};
    }
    if (count == 0) return std::nullopt;
    const uint64_t total = static_cast<uint64_t>(frames_) + static_cast<uint64_t>(count);
    // A header made without room for RF64 cannot switch to it later, so a block that would outgrow
    // the plain form is refused whole, before a byte is written.
    if (!layout_.roomForRf64 && !layout_.fitsPlain(total, plainWavLimit_)) {
        return Error{"posix", EFBIG,
                     "cannot write to " + path_ + ": more frames than it was made for"};
    }
    // The place follows from the count and not from the file's position. With 1000 stereo float32
    // frames written, at 8 bytes a frame, the next block starts 8000 bytes after dataStart.
    const uint64_t offset = dataStart() + static_cast<uint64_t>(frames_) * layout_.blockAlign();
    const uint64_t size = static_cast<uint64_t>(count) * layout_.blockAlign();
    if (const int err = writeAllAt(fd_, static_cast<const uint8_t*>(frames), size, offset)) {
        // Cut off whatever part of the block got through, so the file ends
        // with the last whole block; the next write lands there anyway.
        if (::ftruncate(fd_, static_cast<off_t>(offset)) != 0) tailDirty_ = true;
        return posixError("cannot write to", path_, err);
    }
    // The block counts from here on. An error returned below concerns the header alone: the
    // samples are in the file, and writing the same block again would double them.
    frames_ = static_cast<int64_t>(total);

    switch (refresh_) {
        case Refresh::atClose:
            return std::nullopt;
        case Refresh::everyWrite:
            return writeHeader();
        case Refresh::periodic: {
            const auto now = clock_();
            // Either limit is enough to refresh: the frame count when blocks come faster than real
            // time, the clock when they come slower.
            if (frames_ - attemptFrames_ < refreshFrames_ &&
                now - lastRefresh_ < kHeaderRefreshInterval) {
                return std::nullopt;
            }
            // A header that cannot be written is tried again on the same
            // clock, not at every block.
            attemptFrames_ = frames_;
            lastRefresh_ = now;
            return writeHeader();
        }
    }
    return std::nullopt;
}

// Moves the count without writing samples, so that a test can reach great lengths at once. The
// next block lands beyond the gap, which then reads as zeros.
std::optional<Error> AudioFileWriter::skipFramesForTesting(int64_t count) {
    const uint64_t total = static_cast<uint64_t>(frames_) + static_cast<uint64_t>(count);
    if (!layout_.roomForRf64 && !layout_.fitsPlain(total, plainWavLimit_)) {
        return Error{"posix", EFBIG, "cannot skip in " + path_};
    }
    frames_ = static_cast<int64_t>(total);
    tailDirty_ = true;  // the file must grow over the hole at close
    return std::nullopt;
}

std::optional<Error> AudioFileWriter::writeHeader() {
    const WavHeader header = makeWavHeader(layout_, static_cast<uint64_t>(frames_), plainWavLimit_);
    if (const int err = writeAllAt(fd_, header.bytes.data(), header.size, 0)) {
        return posixError("cannot update the header of", path_, err);
    }
    // Set only after success, so a failed update leaves the counts unequal and catchUpHeader or
    // complete tries again.
    headerFrames_ = frames_;
    headerRf64_ = header.rf64;
    return std::nullopt;
}

// Leaves the file open, so it can be called again or followed by more writes. A step that fails
// does not stop the later ones; the first error is the one returned.
std::optional<Error> AudioFileWriter::complete(bool durably) {
    if (fd_ < 0) return Error{"posix", EBADF, "cannot complete " + path_ + ": it is closed"};
    std::optional<Error> error;
    if (tailDirty_) {
        const uint64_t end = dataStart() + static_cast<uint64_t>(frames_) * layout_.blockAlign();
        // Cuts or grows, as needed: a partial block left by a failed write goes, and skipped
        // frames get their place in the file. On failure tailDirty_ stays set for another attempt.
        if (::ftruncate(fd_, static_cast<off_t>(end)) != 0) {
            error = posixError("cannot complete", path_, errno);
        } else {
            tailDirty_ = false;
        }
    }
    if (headerFrames_ != frames_) {
        if (auto failed = writeHeader(); failed && !error) error = failed;
    }
    // Last in order, so that the flush covers the corrected length and the header too.
    if (durably && ::fsync(fd_) != 0 && !error) error = posixError("cannot flush", path_, errno);
    return error;
}

std::optional<Error> AudioFileWriter::close() {
    return finish(false);
}

std::optional<Error> AudioFileWriter::closeDurably() {
    return finish(true);
}

std::optional<Error> AudioFileWriter::finish(bool durably) {
    if (fd_ < 0) return std::nullopt;
    std::optional<Error> error = complete(durably);
    // The descriptor is given up even when close reports an error. On Linux it is released all the
    // same, and a second close could hit a file opened since under that number.
    if (::close(fd_) != 0 && !error) error = posixError("cannot complete", path_, errno);
    fd_ = -1;
    return error;
}

AudioFileReader::AudioFileReader(int fd, SNDFILE* file, int64_t frames, uint32_t channels,
                                 double rate)
    : fd_(fd), file_(file), frames_(frames), channels_(channels), sampleRate_(rate) {}

// libsndfile was told not to close the descriptor, so both are closed here, the handle first while
// its descriptor is still valid.
AudioFileReader::~AudioFileReader() {
    sf_close(file_);
    ::close(fd_);
}

std::variant<std::unique_ptr<AudioFileReader>, Error> AudioFileReader::open(
    const std::string& path) {
    const int fd = ::open(path.c_str(), kReadFlags);
    if (fd < 0) return posixError("cannot open", path, errno);
    return fromDescriptor(fd, path);
}

// The file is found by name within the directory; path just appears in the messages.
std::variant<std::unique_ptr<AudioFileReader>, Error> AudioFileReader::openIn(
    const files::Directory& directory, const std::string& name, const std::string& path) {
    const int fd = ::openat(directory.fd(), name.c_str(), kReadFlags);
    if (fd < 0) return posixError("cannot open", path, errno);
    return fromDescriptor(fd, path);
}

// The writer stays open and usable. libsndfile parses the header as last written, which may lag
// behind the frames, so catchUpHeader or complete should come first where the mode leaves it
// behind.
std::variant<std::unique_ptr<AudioFileReader>, Error> AudioFileReader::openWritten(
    const AudioFileWriter& writer) {
    if (writer.fd() < 0) {
        return Error{"posix", EBADF, "cannot read " + writer.path() + ": it is closed"};
    }
    // A descriptor of its own, reading from the start; the writer writes at
    // offsets of its own, so the shared position does not matter to it.
    const int fd = ::fcntl(writer.fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return posixError("cannot read", writer.path(), errno);
    ::lseek(fd, 0, SEEK_SET);
    return fromDescriptor(fd, writer.path());
}

// Takes ownership of fd: it is closed on the failures below, and by the reader after success.
std::variant<std::unique_ptr<AudioFileReader>, Error> AudioFileReader::fromDescriptor(
    int fd, const std::string& path) {
    struct stat st {};
    // The non-blocking open lets a FIFO or a device get this far; here it is turned away before
    // libsndfile reads from it.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return Error{"posix", EINVAL, "cannot open " + path + ": not a regular file"};
    }
    SF_INFO info{};
    // The descriptor stays ours: given it to close, libsndfile would close it
    // on a failed open too, and our close would then hit whatever another
    // thread had opened under the same number meanwhile.
    SNDFILE* file = sf_open_fd(fd, SFM_READ, &info, SF_FALSE);
    if (file == nullptr) {
        auto error = sndfileError("cannot open", path, nullptr);
        ::close(fd);
        return error;
    }
    std::unique_ptr<AudioFileReader> reader(new AudioFileReader(
        fd, file, info.frames, static_cast<uint32_t>(info.channels), info.samplerate));
    // Taken from the same fstat as the check above, so it names the very file being read, whatever
    // happens to the path.
    reader->identity_ = files::FileIdentity{st.st_dev, st.st_ino};
    return reader;
}

// The buffer must hold count times the channel count in floats. A short result without an error is
// the end of the file: with 250 frames left, asking for 1000 gives 250, and then 0.
std::variant<int64_t, Error> AudioFileReader::readFloat(float* frames, int64_t count) {
    const sf_count_t got = sf_readf_float(file_, frames, count);
    if (got < count && sf_error(file_) != SF_ERR_NO_ERROR) {
        return sndfileError("cannot read", "", file_);
    }
    return static_cast<int64_t>(got);
}

namespace files {

// The result is ignored, so a file that is already gone is no failure.
void removeItem(const std::string& path) {
    ::unlink(path.c_str());
}

// "a.wav" gives ".", "/a.wav" gives "/" and "/x/a.wav" gives "/x"; without the root case the
// second would come out empty.
std::string directoryOf(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::optional<Error> moveItem(const std::string& from, const std::string& to) {
    // Replaces an existing file at the new name in one step. It works within one file system;
    // across two, rename fails and the error is returned.
    if (::rename(from.c_str(), to.c_str()) != 0) return posixError("cannot move to", to, errno);
    // Make the new name itself survive a power loss.
    const int dir = ::open(directoryOf(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The move is already done, so a directory that cannot be opened does not turn it into an
    // error.
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return std::nullopt;
}

}  // namespace files

}  // namespace marrowfen
