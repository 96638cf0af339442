/*
 * Drives the WAV writer and reader against real files in temporary directories and checks the
 * outcome on disk: sizes, header fields, samples and modes. Where timing matters, a clock moved by
 * hand replaces the steady clock, and failures are provoked for real with a killed child process,
 * a file size limit or a swapped descriptor. Test blocks carry one constant value derived from
 * their number, so samples read back show which blocks survived and in what order. Descriptor
 * checks compare counts from /proc/self/fd, which ties these tests to Linux.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "file/audio_file.h"
#include "support/file_size_limit.h"
#include "test_support.h"

namespace marrowfen {
namespace {

using testing::FileSizeLimit;
using testing::TempDir;

// Counts the entries of /proc/self/fd. The iterator's own descriptor is among them, the same on
// each call, so the result is meaningful only when compared with another call's.
int openDescriptors() {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count;
}

TEST(AudioFile, RoundTripsAndLeavesNoDescriptorOpen) {
    TempDir dir;
    const int before = openDescriptors();
    {
        // The inner scopes destroy the writer before the reader opens the file, and the reader
        // before descriptors are counted again.
        auto created = AudioFileWriter::create(dir.path("a.wav"), AudioFileSettings{});
        auto& writer = std::get<std::unique_ptr<AudioFileWriter>>(created);
        const std::vector<float> samples{0.25f, -0.5f, 0.95f};
        ASSERT_EQ(writer->writeFloat(samples.data(), 3), std::nullopt);
        ASSERT_EQ(writer->closeDurably(), std::nullopt);
    }
    {
        auto opened = AudioFileReader::open(dir.path("a.wav"));
        auto& reader = std::get<std::unique_ptr<AudioFileReader>>(opened);
        EXPECT_EQ(reader->length(), 3);
        EXPECT_EQ(reader->channels(), 1u);
        EXPECT_EQ(reader->sampleRate(), 44100.0);
        std::vector<float> back(3);
        EXPECT_EQ(std::get<int64_t>(reader->readFloat(back.data(), 3)), 3);
        // Exact comparison holds because the default encoding is float32: even 0.95f, which has no
        // exact binary form, comes back with the same bits.
        EXPECT_EQ(back, (std::vector<float>{0.25f, -0.5f, 0.95f}));
    }
    EXPECT_EQ(openDescriptors(), before);
}

TEST(AudioFile, CreateRefusesAnExistingPath) {
    TempDir dir;
    // The temporary stream is destroyed at the end of this statement, so the file is closed and
    // holds one byte before create() runs.
    std::ofstream(dir.path("x.wav")) << "x";
    EXPECT_TRUE(std::holds_alternative<Error>(
        AudioFileWriter::create(dir.path("x.wav"), AudioFileSettings{})));
}

// The time fakeClock() reports, advanced by the tests. It has to be a global because the writer
// takes a plain function pointer, which cannot carry state. It keeps its value between tests in
// one process, so a test should measure from the value it finds.
std::chrono::steady_clock::time_point fakeNow;
std::chrono::steady_clock::time_point fakeClock() {
    return fakeNow;
}

// The frames the header on disk counts: its data chunk's size (or ds64's)
// over the frame size.
int64_t countedFrames(const std::string& path, int blockAlign) {
    // A file shorter than 256 bytes makes this read fail at its end, but gcount() still tells how
    // many bytes arrived, and that bounds the walk below.
    std::ifstream in(path, std::ios::binary);
    std::vector<char> head(256);
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    // Copies the bytes because a field may sit at an unaligned offset. The value is taken in host
    // byte order, which matches WAV's little-endian fields only on a little-endian machine.
    const auto u32 = [&](size_t at) {
        uint32_t v;
        std::memcpy(&v, head.data() + at, 4);
        return v;
    };
    uint64_t rf64Data = 0;
    // In RF64 the ds64 chunk comes first, at 12. Its 8-byte head and the 8-byte RIFF size precede
    // the 64-bit data size, hence 12 + 8 + 8 = 28.
    if (std::memcmp(head.data(), "RF64", 4) == 0) std::memcpy(&rf64Data, head.data() + 28, 8);
    // Chunks start after the 12 bytes of RIFF id, size and WAVE id. Each step skips the 8-byte
    // chunk head and the body size stored in it, so the data chunk is found whatever precedes it.
    for (size_t at = 12; at + 8 <= static_cast<size_t>(in.gcount()); at += 8 + u32(at + 4)) {
        if (std::memcmp(head.data() + at, "data", 4) == 0) {
            // All ones in the 32-bit size means that the real size is in ds64. Otherwise the field
            // is the size itself: 15040 bytes at 4 per frame give 3760 frames.
            const uint64_t size = u32(at + 4) == 0xFFFFFFFFu ? rf64Data : u32(at + 4);
            return static_cast<int64_t>(size) / blockAlign;
        }
    }
    // No data chunk begins within the bytes read; -1 cannot be mistaken for a header that counts
    // zero frames.
    return -1;
}

// Settings the header cannot describe create nothing.
TEST(AudioFile, RefusesFormatsItCannotDescribe) {
    TempDir dir;
    // Each pair has one bad value and one good one, so neither refusal can hide the lack of the
    // other.
    for (const auto& [rate, channels] : {std::pair{0.0, 1u}, std::pair{44100.0, 0u}}) {
        const auto made =
            AudioFileWriter::create(dir.path("a.wav"), AudioFileSettings{{}, rate, channels});
        ASSERT_TRUE(std::holds_alternative<Error>(made));
        EXPECT_EQ(std::get<Error>(made).code, EINVAL);
        EXPECT_FALSE(std::filesystem::exists(dir.path("a.wav")));
    }
}

// A recorder killed without warning leaves a file that opens with every
// frame written until then, or, refreshing the header periodically, every
// frame written up to the refresh interval before the kill. Blocks come
// every 21.3 ms of the (fake) clock, as capture delivers them.
TEST(AudioFile, KilledWriterLeavesACompleteFile) {
    constexpr int kBlocks = 50;
    // 940 frames at the default 44100 Hz last about 21.3 ms, so the fake clock and the amount of
    // audio advance together.
    constexpr auto kBlockTime = std::chrono::microseconds(21333);
    for (const bool periodic : {false, true}) {
        SCOPED_TRACE(periodic ? "periodic" : "every write");
        TempDir dir;
        const std::string path = dir.path("killed.wav");
        // The writer lives in a child so that it can die by SIGKILL, which runs no destructor and
        // no close(). What it has already handed to the kernel survives the process, and the
        // parent inspects that.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto created = AudioFileWriter::create(path, AudioFileSettings{});
            auto& writer = std::get<std::unique_ptr<AudioFileWriter>>(created);
            if (periodic) {
                writer->refreshHeaderPeriodically(&fakeClock);
            } else {
                writer->keepHeaderCurrent();
            }
            for (int i = 0; i < kBlocks; ++i) {
                fakeNow += kBlockTime;
                // Sixty-fourths are exact in float, so the parent can compare with ==. Starting at
                // 1/64 keeps the first block distinct from zeros.
                std::vector<float> block(940, static_cast<float>(i + 1) / 64.0f);
                // The result is dropped because a failed expectation in the child would not reach
                // the parent's test; the file is the evidence.
                writer->writeFloat(block.data(), 940);
            }
            ::kill(::getpid(), SIGKILL);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        // Confirms that the child died by a signal; a normal exit could have let the writer finish
        // its file.
        ASSERT_TRUE(WIFSIGNALED(status));
        const auto wav = testing::readWav(path);
        ASSERT_TRUE(wav);
        // Blocks written at least the interval before the last one.
        int covered = 0;
        // The last block has index 49. Index 44 came 5 * 21.333 = 106.7 ms before it and counts,
        // index 45 only 85.3 ms before and does not, so covered ends at 45 and the periodic header
        // must count at least 42300 of the 47000 frames.
        while ((kBlocks - 1 - covered) * kBlockTime >= AudioFileWriter::kHeaderRefreshInterval) {
            ++covered;
        }
        const size_t atLeast = (periodic ? static_cast<size_t>(covered) : kBlocks) * 940;
        EXPECT_GE(wav->samples.size(), atLeast);
        EXPECT_LE(wav->samples.size(), size_t{kBlocks * 940});
        // The header is refreshed only after a whole write, so the count it leaves must fall on a
        // block boundary.
        ASSERT_EQ(wav->samples.size() % 940, 0u);
        for (size_t i = 0; i < wav->samples.size(); i += 940) {
            EXPECT_EQ(wav->samples[i], static_cast<float>(i / 940 + 1) / 64.0f) << i;
        }
    }
}

// The header is rewritten once the interval has passed or that much audio
// was written since the last time, and at close; between those it may lag.
TEST(AudioFile, HeaderRefreshesOnTheClockOrAfterAnIntervalOfAudio) {
    using std::chrono::milliseconds;
    // One write: the fake time since the start, the frames in the block, and what the header on
    // disk must count once the write returns.
    struct Step {
        milliseconds at;
        int64_t frames;
        int64_t counted;  // by the header afterwards
    };
    // At 120 ms the frames since the refresh are 940 + 3469 = 4409, one short of 100 ms of audio,
    // so the header stays at 3760. The single frame at 121 ms reaches 4410 and triggers a refresh
    // although only 21 ms have passed. The last step shows that both measures then start again
    // from that refresh.
    const Step steps[] = {
        {milliseconds(0), 940, 0},      {milliseconds(50), 940, 0},
        {milliseconds(99), 940, 0},     {milliseconds(100), 940, 3760},  // 100 ms passed
        {milliseconds(110), 940, 3760}, {milliseconds(120), 3469, 3760},
        {milliseconds(121), 1, 8170},  // 4410 frames since the refresh: 100 ms of audio
        {milliseconds(122), 1, 8170},
    };
    TempDir dir;
    const std::string path = dir.path("a.wav");
    auto created = AudioFileWriter::create(path, AudioFileSettings{});
    auto& writer = std::get<std::unique_ptr<AudioFileWriter>>(created);
    // Steps are offsets from the current value, so the clock never runs backwards, whatever an
    // earlier test left in it.
    const auto start = fakeNow;
    writer->refreshHeaderPeriodically(&fakeClock);
    int64_t written = 0;
    for (const Step& step : steps) {
        fakeNow = start + step.at;
        const std::vector<float> block(static_cast<size_t>(step.frames), 0.5f);
        ASSERT_EQ(writer->writeFloat(block.data(), step.frames), std::nullopt);
        written += step.frames;
        // Reads the file through a separate stream while the writer is still open, so it sees the
        // header on disk and not the writer's own count. A mono float32 frame is 4 bytes.
        EXPECT_EQ(countedFrames(path, 4), step.counted) << "at " << step.at.count() << " ms";
        EXPECT_EQ(writer->framesWritten(), written);
    }
    ASSERT_EQ(writer->close(), std::nullopt);
    // The last step left the header one frame behind, at 8170 of 8171; close() has to make up the
    // difference.
    EXPECT_EQ(countedFrames(path, 4), written);
}

// Writes block number k as frames of one value of its own.
std::optional<Error> writeBlock(AudioFileWriter& writer, SampleEncoding encoding, int k,
                                int64_t frames) {
    // Values must stay in step with blockValues(), which predicts what these blocks read back as.
    if (encoding == SampleEncoding::float32) {
        const std::vector<float> block(static_cast<size_t>(frames), static_cast<float>(k) / 64.0f);
        return writer.writeFloat(block.data(), frames);
    }
    const std::vector<int16_t> block(static_cast<size_t>(frames), static_cast<int16_t>(k * 100));
    return writer.writeInt16(block.data(), frames);
}

// The samples expected when the given blocks follow one another, as float. An int16 sample is
// divided by 32768, so block 5 reads back as 500 / 32768; dividing by a power of two is exact,
// which allows == on the results.
std::vector<float> blockValues(SampleEncoding encoding, std::initializer_list<int> blocks,
                               size_t frames) {
    std::vector<float> values;
    for (int k : blocks) {
        const float v = encoding == SampleEncoding::float32
                            ? static_cast<float>(k) / 64.0f
                            : static_cast<float>(k * 100) / 32768.0f;
        values.insert(values.end(), frames, v);
    }
    return values;
}

// A disk that fills up mid-block: the failed blocks leave nothing behind,
// later blocks land right after the last good one once there is room again,
// and the header counts exactly the frames on disk.
TEST(AudioFile, FullDiskLosesOnlyTheBlocksThatFailed) {
    struct Case {
        const char* name;
        SampleEncoding encoding;
        int64_t roomBytes;  // past the header
    };
    // Blocks 1 and 2 take 200 frames. With room for 250, block 3 gets half its bytes out before
    // failing, and the odd extra bytes make the cut fall inside a frame. With room for exactly
    // 200, it fails without a byte written.
    const Case cases[] = {
        {"float, room ends mid-block on a frame", SampleEncoding::float32, 250 * 4},
        {"float, room ends mid-frame", SampleEncoding::float32, 250 * 4 + 3},
        {"float, room ends on a block", SampleEncoding::float32, 200 * 4},
        {"int16, room ends mid-frame", SampleEncoding::int16, 250 * 2 + 1},
        {"int16, room ends on a block", SampleEncoding::int16, 200 * 2},
    };
    constexpr int64_t kBlock = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int64_t frameSize = c.encoding == SampleEncoding::float32 ? 4 : 2;
        TempDir dir;
        const std::string path = dir.path("full.wav");
        auto created = AudioFileWriter::create(path, AudioFileSettings{c.encoding});
        auto& writer = std::get<std::unique_ptr<AudioFileWriter>>(created);
        // Without this the header would be updated only at close, and the read while the disk is
        // still full would not find blocks 1 and 2.
        writer->keepHeaderCurrent();
        // Nothing has been written yet, so the file's size is the header's size, and the limit and
        // the expected sizes below build on it.
        const auto header = static_cast<int64_t>(std::filesystem::file_size(path));
        ASSERT_EQ(writeBlock(*writer, c.encoding, 1, kBlock), std::nullopt);
        {
            // Stands in for the full disk by capping how large a file may grow; leaving the scope
            // gives the room back for block 5.
            FileSizeLimit limit(static_cast<rlim_t>(header + c.roomBytes));
            ASSERT_EQ(writeBlock(*writer, c.encoding, 2, kBlock), std::nullopt);
            EXPECT_NE(writeBlock(*writer, c.encoding, 3, kBlock), std::nullopt);
            // A second failure in a row shows that the first one did not move the write position
            // or the frame count.
            EXPECT_NE(writeBlock(*writer, c.encoding, 4, kBlock), std::nullopt);
            EXPECT_EQ(writer->framesWritten(), 2 * kBlock);
            // What a reader (or a kill) finds now: the two good blocks, whole.
            EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(path)),
                      header + 2 * kBlock * frameSize);
            EXPECT_EQ(testing::readWav(path)->samples, blockValues(c.encoding, {1, 2}, kBlock));
        }
        ASSERT_EQ(writeBlock(*writer, c.encoding, 5, kBlock), std::nullopt);
        EXPECT_EQ(writer->framesWritten(), 3 * kBlock);
        ASSERT_EQ(writer->close(), std::nullopt);
        EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(path)),
                  header + 3 * kBlock * frameSize);
        // Block 5 takes the place block 3 failed to fill, frames 200 to 299, with no gap and no
        // remains of block 3 or 4.
        EXPECT_EQ(testing::readWav(path)->samples, blockValues(c.encoding, {1, 2, 5}, kBlock));
    }
}

// The descriptor a writer holds for path.
int descriptorOf(const std::string& path) {
    // Each entry is a link to the open file, so path must be spelt as the kernel reports it:
    // absolute and free of symbolic links. The error_code overload yields an empty path, which
    // matches nothing, for an entry that cannot be read.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error) == path) {
            return std::stoi(entry.path().filename().string());
        }
    }
    return -1;
}

// A final header that cannot be written is reported by close(), which
// still releases the descriptor, and only once.
TEST(AudioFile, CloseReportsAFailedHeader) {
    TempDir dir;
    const std::string path = dir.path("a.wav");
    const int before = openDescriptors();
    auto created = AudioFileWriter::create(path, AudioFileSettings{});
    auto& writer = std::get<std::unique_ptr<AudioFileWriter>>(created);
    const std::vector<float> block(940, 0.5f);
    ASSERT_EQ(writer->writeFloat(block.data(), 940), std::nullopt);
    // The file turns read-only under the writer, as a failing disk would.
    const int fd = descriptorOf(path);
    ASSERT_GE(fd, 0);
    const int readOnly = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // Puts a read-only opening of the same file under the writer's descriptor number and closes
    // the writable one. Later writes through that number fail with EBADF, while the number stays
    // valid for close() to release.
    ASSERT_EQ(::dup2(readOnly, fd), fd);
    ::close(readOnly);

    const auto error = writer->close();
    ASSERT_NE(error, std::nullopt);
    EXPECT_EQ(error->description, "cannot update the header of " + path + ": Bad file descriptor");
    EXPECT_EQ(writer->close(), std::nullopt);
    // The count returns to its start only if close() released the descriptor despite the failed
    // header.
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_NE(writer->writeFloat(block.data(), 940), std::nullopt);
}

// New files are the owner's alone, whatever the umask; the owner may widen
// them later.
TEST(AudioFile, NewFilesArePrivate) {
    using Make =
        std::function<std::variant<std::unique_ptr<AudioFileWriter>, Error>(const std::string&)>;
    const std::pair<const char*, Make> makers[] = {
        {"create",
         [](const std::string& path) {
             return AudioFileWriter::create(path, AudioFileSettings{});
         }},
        {"replace",
         [](const std::string& path) {
             return AudioFileWriter::replace(path, AudioFileSettings{});
         }},
        {"temporary",
         [](const std::string& path) {
             // The directory object is destroyed when the lambda returns, so the writer has to
             // work without it from then on.
             auto directory = files::Directory::open(files::directoryOf(path), path);
             return AudioFileWriter::createTemporary(std::get<files::Directory>(directory),
                                                     AudioFileSettings{});
         }},
    };
    for (const auto& [name, make] : makers) {
        // 0 removes no permission, so a wider mode passed at creation would show. 0277 takes away
        // the owner's write bit: 0600 would become 0400 unless the mode is set explicitly after
        // creation.
        for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
            SCOPED_TRACE(::testing::Message() << name << ", umask " << std::oct << mask);
            TempDir dir;
            // The umask belongs to the whole process, so it is changed only around the creation
            // and put back before any check can leave the test.
            const mode_t saved = ::umask(mask);
            auto made = make(dir.path("a.wav"));
            ::umask(saved);
            auto& writer = std::get<std::unique_ptr<AudioFileWriter>>(made);
            const std::vector<float> block(10, 0.5f);
            EXPECT_EQ(writer->writeFloat(block.data(), 10), std::nullopt);
            // Asks through the descriptor because a temporary file may have no name to look up.
            // The mask drops the file type and keeps the permission, set-id and sticky bits.
            struct stat st {};
            ASSERT_EQ(::fstat(writer->fd(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0600u);
        }
    }
}

// The RIFF size at which plain WAV ends, over the real 4 GiB boundary, on
// sparse files: the header bytes, and libsndfile reading either form.
TEST(AudioFile, SwitchesToRf64OnlyWhereTheDataNoLongerFits) {
    constexpr uint64_t kLimit = 0xFFFFFFFFu;
    struct Case {
        const char* name;
        SampleEncoding encoding;
        int64_t expectedFrames;
        uint64_t headerSize;
        int64_t frames;  // in all; the last 10 are written, the rest a hole
        bool rf64;
    };
    // RIFF size = header size - 8 + data size.
    const auto lastPlain = [](uint64_t header, uint64_t frameSize) {
        // Division rounds down to whole frames. For float, (4294967295 - 86) / 4 gives 1073741802
        // frames and a RIFF size of 4294967294; one more frame makes it 4294967298, past the
        // limit.
        return static_cast<int64_t>((kLimit - (header - 8)) / frameSize);
    };
    const int64_t floatLast = lastPlain(94, 4);
    const int64_t int16Last = lastPlain(80, 2);
    // The compact header is 36 bytes smaller than the 80-byte one, the size of a ds64 chunk with
    // its head, so 18 more int16 frames fit in plain WAV.
    const int64_t int16CompactLast = lastPlain(44, 2);
    const Case cases[] = {
        {"float, last plain frame", SampleEncoding::float32, -1, 94, floatLast, false},
        {"float, one frame more", SampleEncoding::float32, -1, 94, floatLast + 1, true},
        {"int16, last plain frame", SampleEncoding::int16, -1, 80, int16Last, false},
        {"int16, one frame more", SampleEncoding::int16, -1, 80, int16Last + 1, true},
        {"int16 of known length, fits", SampleEncoding::int16, int16CompactLast, 44,
         int16CompactLast, false},
        {"int16 of known length, too long", SampleEncoding::int16, int16CompactLast + 1, 80,
         int16CompactLast + 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t frameSize = c.encoding == SampleEncoding::float32 ? 4 : 2;
        TempDir dir;
        const std::string path = dir.path("long.wav");
        AudioFileSettings settings{c.encoding};
        settings.expectedFrames = c.expectedFrames;
        auto created = AudioFileWriter::create(path, settings);
        auto& writer = std::get<std::unique_ptr<AudioFileWriter>>(created);
        // Only the last 10 frames are really written, so on a file system with sparse files the 4
        // GiB cost almost no space or time.
        ASSERT_EQ(writer->skipFramesForTesting(c.frames - 10), std::nullopt);
        ASSERT_EQ(writeBlock(*writer, c.encoding, 7, 10), std::nullopt);
        const auto closed = writer->close();
        if (closed && closed->code == EFBIG) GTEST_SKIP() << "no files this large here";
        ASSERT_EQ(closed, std::nullopt);
        EXPECT_EQ(writer->isRf64(), c.rf64);

        const uint64_t data = static_cast<uint64_t>(c.frames) * frameSize;
        const uint64_t fileSize = c.headerSize + data;
        ASSERT_EQ(std::filesystem::file_size(path), fileSize);
        std::ifstream in(path, std::ios::binary);
        std::vector<char> head(c.headerSize);
        in.read(head.data(), static_cast<std::streamsize>(head.size()));
        const auto u32 = [&](size_t at) {
            uint32_t v;
            std::memcpy(&v, head.data() + at, 4);
            return v;
        };
        const auto u64 = [&](size_t at) {
            uint64_t v;
            std::memcpy(&v, head.data() + at, 8);
            return v;
        };
        EXPECT_EQ(std::string(head.data(), 4), c.rf64 ? "RF64" : "RIFF");
        // The data chunk's 8-byte head ends the header, so its id is 8 bytes before the samples
        // and its size 4 bytes before them.
        EXPECT_EQ(std::string(head.data() + c.headerSize - 8, 4), "data");
        // In RF64 both 32-bit sizes are all ones and ds64 holds the real values: RIFF size at 20,
        // data size at 28 and frame count at 36.
        if (c.rf64) {
            EXPECT_EQ(u32(4), kLimit);
            EXPECT_EQ(std::string(head.data() + 12, 4), "ds64");
            EXPECT_EQ(u64(20), fileSize - 8);
            EXPECT_EQ(u64(28), data);
            EXPECT_EQ(u64(36), static_cast<uint64_t>(c.frames));
            EXPECT_EQ(u32(c.headerSize - 4), kLimit);
        } else {
            // The RIFF size leaves out the first 8 bytes of the file, the id and the size field
            // itself.
            EXPECT_EQ(u32(4), fileSize - 8);
            EXPECT_LE(fileSize - 8, kLimit);
            EXPECT_EQ(u32(c.headerSize - 4), data);
        }

        // The structure must be zeroed before opening for reading, since libsndfile takes a
        // nonzero format as input.
        SF_INFO info{};
        SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
        ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
        EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, c.rf64 ? SF_FORMAT_RF64 : SF_FORMAT_WAV);
        EXPECT_EQ(info.frames, c.frames);
        // Reading from 11 frames before the end takes in one frame of the hole and the 10 written
        // ones, which shows that the block begins exactly where the skipped frames stop.
        ASSERT_EQ(sf_seek(file, c.frames - 11, SEEK_SET), c.frames - 11);
        std::vector<float> tail(11);
        EXPECT_EQ(sf_readf_float(file, tail.data(), 11), 11);
        sf_close(file);
        EXPECT_EQ(tail[0], 0.0f);  // the hole
        const float value = blockValues(c.encoding, {7}, 1)[0];
        EXPECT_EQ(std::vector<float>(tail.begin() + 1, tail.end()), std::vector<float>(10, value));
    }
}

// The root case is the odd one: cutting "/a.wav" at its last slash would leave an empty string, so
// the slash itself must be kept.
TEST(Files, DirectoryOf) {
    EXPECT_EQ(files::directoryOf("/tmp/a.wav"), "/tmp");
    EXPECT_EQ(files::directoryOf("/a.wav"), "/");
    EXPECT_EQ(files::directoryOf("a.wav"), ".");
}

}  // namespace
}  // namespace marrowfen
