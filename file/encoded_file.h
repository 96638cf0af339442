#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "base/error.h"
#include "file/output_path.h"

typedef struct sf_private_tag SNDFILE;

namespace marrowfen {

// The compressed containers a recording may go to.
enum class Codec {
    flac,  // 16-bit lossless
    opus,  // Ogg Opus
};

struct EncodedFileSettings {
    Codec codec = Codec::flac;
    double sampleRate = 44100.0;
    uint32_t channels = 1;
    // FLAC only: libsndfile's compression level, 0 to 1 for FLAC's 0 to 8.
    double flacCompression = 0.5;
    // Opus only: the target for each channel, and the most audio a page
    // holds back (what a killed writer can lose).
    int bitsPerSecondPerChannel = 32000;
    double pageLatencyMs = 100.0;
};

// A FLAC or Ogg Opus file written as it records, through libsndfile. It is
// made unnamed with its headers already in it, then linked in at the path, so
// the path never shows an empty or half-made file; the encoder writes whole
// frames (FLAC) or pages (Opus) as they fill, so whenever the process dies
// the file decodes up to the last of them.
//
// A failed write (a full disk) ends the encoded stream: the file is cut back
// to the last whole frame or page and later writes fail. Not thread-safe:
// one caller at a time.
class EncodedFileWriter {
  public:
    // Creates the file at path in place of a regular file or symbolic link
    // there (see files::prepareOutputPath); anything else is an error and is
    // left alone.
    static std::variant<std::unique_ptr<EncodedFileWriter>, Error> replace(
        const std::string& path, const EncodedFileSettings& settings);
    // Closes without reporting errors; call close() to learn of them.
    ~EncodedFileWriter();
    EncodedFileWriter(const EncodedFileWriter&) = delete;
    EncodedFileWriter& operator=(const EncodedFileWriter&) = delete;

    // Appends count interleaved frames. None on success; on an error the
    // stream has ended (see above).
    std::optional<Error> writeInt16(const int16_t* frames, int64_t count);
    std::optional<Error> writeFloat(const float* frames, int64_t count);

    struct Closed {
        std::optional<Error> error;
        // Where the file went instead of the path, when another file had
        // taken the path meanwhile; empty otherwise.
        std::string keptAs;
    };
    // Ends the stream, flushes the file to the disk and makes sure it has a
    // name: the path if it still names this file or nothing, else a free
    // "name-N.ext" beside it. Later calls do nothing.
    Closed close();

    int64_t framesWritten() const { return frames_; }
    const std::string& path() const { return path_; }

  private:
    EncodedFileWriter(files::Directory directory, std::string path, std::string name, int fd);
    std::optional<Error> written(int64_t asked, int64_t got);
    std::optional<Error> endStream();
    Closed giveName();

    files::Directory directory_;
    std::string path_;
    std::string name_;
    int fd_ = -1;
    SNDFILE* file_ = nullptr;  // null once the stream has ended
    files::FileIdentity identity_;
    int64_t frames_ = 0;
    uint64_t goodSize_ = 0;  // the file's size after the last whole write
    bool broken_ = false;    // a write failed: what is past goodSize_ is cut off
    bool placed_ = false;    // the file got its name at the path
};

}  // namespace marrowfen
