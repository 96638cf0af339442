/*
 * Rewrites a float recording as 16-bit WAV and swaps the result in only once it is complete. One
 * entry point takes a recording its writer still holds open, the other a path; both open the
 * directory and a reader and hand them to convert. It copies chunk by chunk into a temporary file,
 * gives that file a name if it has none, and has place put it where the recording belongs. Errors
 * travel back as values, and TemporaryGuard clears up the temporary on an early return.
 */
#include "sink/int16_finalisation.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <variant>
#include <vector>

#include "sink/int16_samples.h"

namespace marrowfen {

namespace {

// Removes the named 16-bit file unless it was put in place.
class TemporaryGuard {
  public:
    // Copies the name and identity the writer has now. An unnamed temporary has an empty name, so
    // the destructor does nothing until named() is called. The directory is held by reference and
    // must outlive the guard.
    TemporaryGuard(const files::Directory& directory, const AudioFileWriter& writer)
        : directory_(directory), name_(writer.name()), identity_(writer.identity()) {}
    ~TemporaryGuard() {
        // The identity is checked as well as the name, so a different file that has come to stand
        // under that name stays.
        if (!kept_ && !name_.empty()) directory_.removeIfSame(name_, identity_);
    }
    void named(std::string name) { name_ = std::move(name); }
    void keep() { kept_ = true; }

  private:
    const files::Directory& directory_;
    std::string name_;
    files::FileIdentity identity_;
    bool kept_ = false;
};

Int16Conversion failure(Error error) {
    return Int16Conversion{Int16Conversion::Outcome::failed, 0, std::move(error), {}};
}

// Puts the complete 16-bit file, named staged, where the recording belongs;
// recorded is the float file it came from.
std::optional<Error> place(const files::Directory& directory, const std::string& staged,
                           const files::FileIdentity& identity, const files::OutputPath& parts,
                           const std::string& path, const files::FileIdentity& recorded,
                           std::string& keptAs) {
    if (directory.identify(parts.name) == recorded) {
        return directory.replace(staged, identity, parts.name, path);
    }
    // The recording's name was removed, or taken by another file (another
    // run's recording): that file stays.
    auto moved = files::moveToFreeName(directory, staged, parts.name, path);
    if (auto* error = std::get_if<Error>(&moved)) return *error;
    // Getting the wanted name means the path was vacant, and keptAs stays empty. Otherwise the
    // name has the form rec-N.wav and is reported with its directory.
    if (const auto& name = std::get<std::string>(moved); name != parts.name) {
        keptAs = files::joinedPath(parts.directory, name);
    }
    return std::nullopt;
}

Int16Conversion convert(const files::Directory& directory, const files::OutputPath& parts,
                        const std::string& path, AudioFileReader& reader,
                        const files::FileIdentity& recorded, const Int16Options& options) {
    const int64_t frames = reader.length();
    // The default result means Outcome::empty. Returning before anything is created or cleaned up
    // leaves the directory untouched.
    if (frames <= 0) return {};

    directory.removeAbandonedPartials();
    auto created = AudioFileWriter::createTemporary(
        directory,
        AudioFileSettings{SampleEncoding::int16, reader.sampleRate(), reader.channels(), frames,
                          options.plainWavLimit},
        options.unnamedTemporary);
    if (auto* error = std::get_if<Error>(&created)) return failure(*error);
    auto& writer = std::get<std::unique_ptr<AudioFileWriter>>(created);
    // Declared after created and so destroyed before it: the cleanup runs while the writer still
    // exists.
    TemporaryGuard guard(directory, *writer);

    const size_t chunkFrames = options.chunkFrames;
    const size_t channels = reader.channels();
    std::vector<float> in;
    std::vector<int16_t> out;
    // Both buffers hold chunkFrames whole frames: the default 65536 with two channels makes 131072
    // samples each. Running out of memory becomes an Error like the other failures.
    try {
        in.resize(chunkFrames * channels);
        out.resize(chunkFrames * channels);
    } catch (const std::bad_alloc&) {
        return failure(
            Error{"posix", ENOMEM, "cannot create the conversion buffers: out of memory"});
    }
    int64_t done = 0;
    while (done < frames) {
        // The last chunk is cut to what is left: 100003 frames in chunks of 4096 are 24 full
        // chunks and one of 1699. The loop condition keeps frames - done positive, so the unsigned
        // comparison cannot wrap.
        const auto want = static_cast<int64_t>(std::min<uint64_t>(chunkFrames, frames - done));
        auto got = reader.readFloat(in.data(), want);
        if (auto* error = std::get_if<Error>(&got)) return failure(*error);
        const int64_t n = std::get<int64_t>(got);
        if (n == 0) break;  // the file was shorter than its header said
        const size_t samples = static_cast<size_t>(n) * channels;
        toInt16Samples(in.data(), out.data(), samples);
        if (auto error = writer->writeInt16(out.data(), n)) return failure(*error);
        // Advances by what was read, not by what was asked for, so a short read is simply followed
        // by another.
        done += n;
    }
    // Has to succeed before the file is linked or placed: up to here nothing at the path has
    // changed, so a failure costs only the temporary.
    if (auto error = writer->complete(true)) return failure(*error);

    // Only a complete file ever gets a name.
    std::string staged = writer->name();
    if (staged.empty()) {
        staged = directory.freshPartialName();
        if (auto error = directory.link(writer->fd(), staged)) return failure(*error);
        // After the link, not before: only now is there a name for the guard to remove if place
        // fails.
        guard.named(staged);
    }
    // Reports done rather than the header's length, so a file that ended early gives the count
    // really converted.
    Int16Conversion result{Int16Conversion::Outcome::converted, done, {}, {}};
    if (auto error =
            place(directory, staged, writer->identity(), parts, path, recorded, result.keptAs)) {
        return failure(*error);
    }
    // The staged name has served its purpose once place succeeds, so the guard must leave the file
    // alone.
    guard.keep();
    if (auto error = writer->close()) return failure(*error);
    return result;
}

}  // namespace

Int16Conversion convertRecordingToInt16(const AudioFileWriter& recording, const std::string& path,
                                        const Int16Options& options) {
    // Everything happens relative to the directory held open, so the rename
    // lands beside the file read, and a path near PATH_MAX still works.
    auto split = files::splitOutputPath(path);
    if (auto* error = std::get_if<Error>(&split)) return failure(*error);
    const auto& parts = std::get<files::OutputPath>(split);
    auto opened = files::Directory::open(parts.directory, path);
    if (auto* error = std::get_if<Error>(&opened)) return failure(*error);
    auto read = AudioFileReader::openWritten(recording);
    if (auto* error = std::get_if<Error>(&read)) return failure(*error);
    return convert(std::get<files::Directory>(opened), parts, path,
                   *std::get<std::unique_ptr<AudioFileReader>>(read), recording.identity(),
                   options);
}

Int16Conversion convertFileToInt16(const std::string& path, const Int16Options& options) {
    auto split = files::splitOutputPath(path);
    if (auto* error = std::get_if<Error>(&split)) return failure(*error);
    const auto& parts = std::get<files::OutputPath>(split);
    auto opened = files::Directory::open(parts.directory, path);
    if (auto* error = std::get_if<Error>(&opened)) return failure(*error);
    const auto& directory = std::get<files::Directory>(opened);
    auto read = AudioFileReader::openIn(directory, parts.name, path);
    if (auto* error = std::get_if<Error>(&read)) return failure(*error);
    auto& reader = *std::get<std::unique_ptr<AudioFileReader>>(read);
    // The identity is that of the file just opened, so place notices if the path comes to name
    // another file during the conversion.
    return convert(directory, parts, path, reader, reader.identity(), options);
}

Int16Conversion convertFileToInt16(const std::string& path, size_t chunkFrames,
                                   uint64_t plainWavLimit) {
    return convertFileToInt16(path, Int16Options{chunkFrames, plainWavLimit, true});
}

}  // namespace marrowfen
