/*
 * Checks the rewrite to 16-bit from the single sample up to whole directories. A table fixes the
 * scaling first; the later tests then use floatToInt16 itself to work out what a converted file
 * should hold. Most write a float WAV into a temporary directory of their own, convert it by path,
 * and compare the bytes, the decoded samples or the names left behind. The rest provoke trouble:
 * foreign files under likely names, a file size limit, two conversions at once, a path near the
 * system's limit and a process killed in the middle.
 */
#include <gtest/gtest.h>

#include <sndfile.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "file/audio_file.h"
#include "sink/int16_finalisation.h"
#include "support/file_size_limit.h"
#include "test_support.h"

namespace marrowfen {
namespace {

using testing::FileSizeLimit;
using testing::TempDir;

// One row of the table: a float level and the 16-bit value it must become.
struct SampleCase {
    float in;
    int16_t out;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to show the parameter,
// so a failing row is identified by its input level.
void PrintTo(const SampleCase& c, std::ostream* os) {
    *os << c.in;
}

class FloatToInt16 : public ::testing::TestWithParam<SampleCase> {};

TEST_P(FloatToInt16, ScalesTruncatesAndSaturates) {
    EXPECT_EQ(floatToInt16(GetParam().in), GetParam().out);
}

// The scale is 32767 and the fraction is dropped towards zero: 0.5 gives 16383.5 and so 16383, and
// -0.95 gives -31128.65 and so -31128. Full scale is therefore symmetric at 32767 and -32767; only
// levels beyond -1 reach -32768. NaN has no order to saturate by and must come out as 0.
INSTANTIATE_TEST_SUITE_P(Table, FloatToInt16,
                         ::testing::Values(SampleCase{1.0f, 32767}, SampleCase{-1.0f, -32767},
                                           SampleCase{0.5f, 16383}, SampleCase{-0.5f, -16383},
                                           SampleCase{0.95f, 31128}, SampleCase{-0.95f, -31128},
                                           SampleCase{0.0f, 0}, SampleCase{1.5f, 32767},
                                           SampleCase{-1.5f, -32768}, SampleCase{INFINITY, 32767},
                                           SampleCase{-INFINITY, -32768}, SampleCase{NAN, 0}));

// Writes with the default settings, which the tests below see as mono at 44.1 kHz. There is no
// explicit close: the writer is destroyed on return, before a caller converts the file. A failed
// ASSERT here leaves only this helper, not the calling test.
void writeFloatWav(const std::string& path, const std::vector<float>& samples) {
    auto created = AudioFileWriter::create(path, AudioFileSettings{});
    auto& writer = std::get<std::unique_ptr<AudioFileWriter>>(created);
    ASSERT_EQ(writer->writeFloat(samples.data(), static_cast<int64_t>(samples.size())),
              std::nullopt);
}

// A file that cannot be opened reads as an empty string, so comparisons against known content fail
// rather than crash.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Sorted, because a directory iterator gives its entries in no particular order and the tests
// compare whole lists.
std::vector<std::string> namesIn(const TempDir& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.root())) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST(Int16Finalisation, ConvertsInPlace) {
    TempDir dir;
    const std::string path = dir.path("rec.wav");
    writeFloatWav(path, {1.0f, -1.0f, 0.5f, -0.5f, 0.95f, -0.95f});
    const Int16Conversion result = convertFileToInt16(path);
    EXPECT_EQ(result.outcome, Int16Conversion::Outcome::converted);
    EXPECT_EQ(result.frames, 6);
    const auto wav = testing::readWav(path);
    ASSERT_TRUE(wav);
    EXPECT_EQ(wav->format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    EXPECT_EQ(wav->channels, 1);
    EXPECT_EQ(wav->sampleRate, 44100);
    // Samples are compared as stored integers, so a scale of 32768 would show at once: 0.5 would
    // be 16384.
    EXPECT_EQ(wav->shorts, (std::vector<int16_t>{32767, -32767, 16383, -16383, 31128, -31128}));
    EXPECT_EQ(namesIn(dir), std::vector<std::string>{"rec.wav"});  // no temporary left
}

// Chunking is an implementation detail: any chunk size gives the same file.
TEST(Int16Finalisation, ManyChunksGiveTheSameBytes) {
    TempDir dir;
    std::vector<float> samples(100003);
    // A fixed seed and one shared set of samples: the three files differ only in the chunk size
    // used to convert them.
    std::mt19937 random(3);
    std::uniform_real_distribution<float> level(-0.95f, 0.95f);
    for (auto& s : samples) s = level(random);
    std::string reference;
    // The first size takes the whole file in a single read and supplies the reference. 4096 leaves
    // a last chunk of 1699 frames, and 7 leaves one of a single frame (14286 * 7 = 100002).
    for (size_t chunk : {size_t{1} << 20, size_t{4096}, size_t{7}}) {
        const std::string path = dir.path("rec" + std::to_string(chunk) + ".wav");
        writeFloatWav(path, samples);
        ASSERT_EQ(convertFileToInt16(path, chunk).frames, 100003);
        const std::string bytes = slurp(path);
        if (reference.empty()) reference = bytes;
        EXPECT_EQ(bytes, reference) << chunk;
    }
}

// A header without frames makes convert return before it creates a temporary, so even the float
// header must survive byte for byte.
TEST(Int16Finalisation, EmptyFileIsLeftAlone) {
    TempDir dir;
    const std::string path = dir.path("rec.wav");
    writeFloatWav(path, {});
    const std::string before = slurp(path);
    EXPECT_EQ(convertFileToInt16(path).outcome, Int16Conversion::Outcome::empty);
    EXPECT_EQ(slurp(path), before);
}

TEST(Int16Finalisation, MissingFileFails) {
    TempDir dir;
    const auto result = convertFileToInt16(dir.path("none.wav"));
    EXPECT_EQ(result.outcome, Int16Conversion::Outcome::failed);
    // The directory opens but the file does not; the error has to carry a text that can be shown
    // to the user.
    EXPECT_FALSE(result.error.description.empty());
}

// Another recorder's temporary file under the name every run once shared is
// none of this run's business: it stays exactly as it was.
// Something other than a file at the path fails the conversion at once
// (a FIFO would otherwise hold the open up for good) and is left alone.
TEST(Int16Finalisation, FifoAtThePathFailsAtOnce) {
    TempDir dir;
    const std::string path = dir.path("rec.wav");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    const auto result = convertFileToInt16(path);
    EXPECT_EQ(result.outcome, Int16Conversion::Outcome::failed);
    EXPECT_EQ(result.error.description, "cannot open " + path + ": not a regular file");
    // Neither opened as a recording nor replaced by one: the FIFO itself must still be there.
    EXPECT_TRUE(std::filesystem::is_fifo(path));
}

TEST(Int16Finalisation, OtherRunsTemporaryIsLeftAlone) {
    // A file under that name could be overwritten, while a directory would make creating the
    // temporary fail. Neither may happen, so both are tried.
    for (const bool isDirectory : {false, true}) {
        SCOPED_TRACE(isDirectory ? "directory" : "file");
        TempDir dir;
        const std::string path = dir.path("rec.wav");
        writeFloatWav(path, {0.5f});
        const std::string other = dir.path("temp_int16.wav");
        if (isDirectory) {
            std::filesystem::create_directory(other);
        } else {
            std::ofstream(other) << "another run's";
        }
        EXPECT_EQ(convertFileToInt16(path).outcome, Int16Conversion::Outcome::converted);
        // Shows that the rewrite really took place and did not merely spare the other file.
        EXPECT_EQ(testing::readWav(path)->shorts, std::vector<int16_t>{16383});
        if (isDirectory) {
            EXPECT_TRUE(std::filesystem::is_directory(other));
        } else {
            EXPECT_EQ(slurp(other), "another run's");
        }
    }
}

// Writing through the planted symbolic link would overwrite the file it points to, so that file's
// content is what gets checked.
TEST(Int16Finalisation, LinkPlantedAtTheTemporaryIsNotFollowed) {
    TempDir dir;
    const std::string path = dir.path("rec.wav");
    writeFloatWav(path, {0.5f});
    const std::string victim = dir.path("victim");
    std::ofstream(victim) << "precious";
    ASSERT_EQ(::symlink(victim.c_str(), dir.path("temp_int16.wav").c_str()), 0);
    EXPECT_EQ(convertFileToInt16(path).outcome, Int16Conversion::Outcome::converted);
    EXPECT_EQ(slurp(victim), "precious");
}

// The format is fixed by the conversion, not by the name: the extension stays as given while the
// content becomes 16-bit WAV.
TEST(Int16Finalisation, PathWithoutWavExtensionStillHoldsAWav) {
    TempDir dir;
    const std::string path = dir.path("recording.raw");
    writeFloatWav(path, {0.5f, -0.5f});
    EXPECT_EQ(convertFileToInt16(path).outcome, Int16Conversion::Outcome::converted);
    EXPECT_EQ(testing::readWav(path)->format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
}

// A sawtooth that starts again every 1000 samples: with scale 0.5, sample 500 is 0.25 and sample
// 1000 is 0 again. Lost, repeated or shifted samples therefore show up in a comparison.
std::vector<float> ramp(size_t n, float scale) {
    std::vector<float> samples(n);
    for (size_t i = 0; i < n; ++i) samples[i] = scale * static_cast<float>(i % 1000) / 1000.0f;
    return samples;
}

// Converts one sample at a time with the function the table test pins down, so the tests using it
// check chunking and file handling rather than the scale.
std::vector<int16_t> asInt16(const std::vector<float>& samples) {
    std::vector<int16_t> shorts;
    for (float s : samples) shorts.push_back(floatToInt16(s));
    return shorts;
}

// The 16-bit file is the very file readers have always been given: the
// classic 44-byte header, byte for byte what libsndfile writes itself.
TEST(Int16Finalisation, SameBytesAsAPlainSixteenBitWav) {
    TempDir dir;
    const std::vector<float> samples = ramp(1001, 0.9f);
    const std::string path = dir.path("rec.wav");
    writeFloatWav(path, samples);
    // 97 does not divide 1001: ten full chunks are followed by one of 31 frames.
    ASSERT_EQ(convertFileToInt16(path, 97).outcome, Int16Conversion::Outcome::converted);

    const std::string reference = dir.path("reference.wav");
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(reference.c_str(), SFM_WRITE, &info);
    ASSERT_NE(file, nullptr);
    // The samples are already 16-bit when libsndfile gets them, so it stores them unchanged and
    // any difference lies in the header or the conversion.
    const std::vector<int16_t> shorts = asInt16(samples);
    sf_writef_short(file, shorts.data(), static_cast<sf_count_t>(shorts.size()));
    sf_close(file);
    const std::string bytes = slurp(path);
    EXPECT_EQ(bytes.size(), 44u + 2 * 1001);
    EXPECT_EQ(bytes, slurp(reference));
}

// The 16-bit file becomes RF64 exactly when its RIFF size would pass the
// limit (lowered here from 4 GiB), whatever the chunking; readers see the
// same samples either way.
TEST(Int16Finalisation, SixteenBitFileIsRf64OnlyBeyondTheLimit) {
    const size_t frames = 10007;
    // The RIFF size leaves out the first 8 bytes of the file, so a 44-byte header counts as 36.
    // With 10007 mono frames of 2 bytes that makes 20050.
    const uint64_t riffWhenPlain = 36 + 2 * frames;
    struct Case {
        uint64_t limit;
        size_t chunk;
        int format;
        size_t headerSize;
    };
    // A size equal to the limit still fits plain WAV; one byte less of limit switches to RF64. Its
    // header is 36 bytes longer, 80 instead of 44, the size of the ds64 chunk that holds the
    // 64-bit lengths.
    const Case cases[] = {
        {riffWhenPlain, 4096, SF_FORMAT_WAV, 44},
        {riffWhenPlain, 7, SF_FORMAT_WAV, 44},
        {riffWhenPlain - 1, 4096, SF_FORMAT_RF64, 80},
        {riffWhenPlain - 1, 7, SF_FORMAT_RF64, 80},
        {100, 4096, SF_FORMAT_RF64, 80},
    };
    // A negative scale, so that truncation towards zero is checked below zero too.
    const std::vector<float> samples = ramp(frames, -0.7f);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "limit " << c.limit << ", chunk " << c.chunk);
        TempDir dir;
        const std::string path = dir.path("rec.wav");
        writeFloatWav(path, samples);
        const auto result = convertFileToInt16(path, c.chunk, c.limit);
        ASSERT_EQ(result.outcome, Int16Conversion::Outcome::converted);
        EXPECT_EQ(result.frames, static_cast<int64_t>(frames));
        const std::string bytes = slurp(path);
        EXPECT_EQ(bytes.size(), c.headerSize + 2 * frames);
        EXPECT_EQ(bytes.substr(0, 4), c.format == SF_FORMAT_WAV ? "RIFF" : "RF64");
        const auto wav = testing::readWav(path);
        ASSERT_TRUE(wav);
        EXPECT_EQ(wav->format, c.format | SF_FORMAT_PCM_16);
        EXPECT_EQ(wav->shorts, asInt16(samples));
    }
}

// A float file that outgrew plain WAV while recording is converted too,
// mono or with the microphone's channel (chunks cut whole frames).
TEST(Int16Finalisation, ReadsAnRf64FloatFile) {
    for (const uint32_t channels : {1u, 2u}) {
        SCOPED_TRACE(channels);
        TempDir dir;
        const std::string path = dir.path("rec.wav");
        const std::vector<float> samples = ramp(5000, 0.5f);
        AudioFileSettings settings;
        settings.channels = channels;
        // 5000 float samples take 20000 bytes, far beyond this limit, so the source file has to be
        // RF64.
        settings.plainWavLimit = 1000;
        auto created = AudioFileWriter::create(path, settings);
        auto& writer = std::get<std::unique_ptr<AudioFileWriter>>(created);
        // The count is in frames: the same 5000 samples are 5000 mono frames or 2500 frames of two
        // channels.
        ASSERT_EQ(writer->writeFloat(samples.data(), 5000 / channels), std::nullopt);
        ASSERT_EQ(writer->close(), std::nullopt);
        // Makes sure the test has the RF64 source it is about before converting it.
        ASSERT_EQ(testing::readWav(path)->format, SF_FORMAT_RF64 | SF_FORMAT_FLOAT);
        // 333 frames divide neither length: mono ends with a chunk of 5 frames, two channels with
        // one of 169.
        const Int16Conversion result = convertFileToInt16(path, 333);
        EXPECT_EQ(result.outcome, Int16Conversion::Outcome::converted);
        EXPECT_EQ(result.frames, 5000 / channels);
        const auto wav = testing::readWav(path);
        // The result is judged by its own size: 10000 bytes of samples fit plain WAV under the
        // default limit, although the source was RF64.
        EXPECT_EQ(wav->format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
        EXPECT_EQ(wav->channels, static_cast<int>(channels));
        EXPECT_EQ(wav->shorts, asInt16(samples));
    }
}

// Running out of room half-way through the rewrite leaves the float file
// whole at the path and no partial 16-bit file behind.
TEST(Int16Finalisation, FailedRewriteKeepsTheFloatFile) {
    TempDir dir;
    const std::string path = dir.path("rec.wav");
    writeFloatWav(path, ramp(100000, 0.5f));
    const std::string before = slurp(path);
    Int16Conversion result;
    {
        // The block confines the limit to the conversion; the float file, which is larger than
        // this, was written before it.
        FileSizeLimit limit(44 + 2 * 50000 + 1);  // half the 16-bit data, mid-sample
        result = convertFileToInt16(path, 4096);
    }
    EXPECT_EQ(result.outcome, Int16Conversion::Outcome::failed);
    // The system's own text for EFBIG must reach the caller, not just a general failure.
    EXPECT_NE(result.error.description.find("File too large"), std::string::npos)
        << result.error.description;
    EXPECT_EQ(slurp(path), before);
    EXPECT_EQ(namesIn(dir), std::vector<std::string>{"rec.wav"});
}

// Two recorders finishing at once in one directory each end up with their
// own recording.
TEST(Int16Finalisation, RecordersSharingADirectoryKeepTheirOwnFiles) {
    TempDir dir;
    // Constant levels far apart, 8191 and -24575 once converted, so samples that strayed into the
    // other recording could not go unnoticed.
    const std::vector<float> a(200000, 0.25f);
    const std::vector<float> b(200000, -0.75f);
    // Whether the two conversions overlap at a critical point depends on timing, so several rounds
    // are run.
    for (int round = 0; round < 5; ++round) {
        writeFloatWav(dir.path("a.wav"), a);
        writeFloatWav(dir.path("b.wav"), b);
        Int16Conversion resultA, resultB;
        std::thread other([&] { resultB = convertFileToInt16(dir.path("b.wav"), 4096); });
        resultA = convertFileToInt16(dir.path("a.wav"), 4096);
        // Joined before any ASSERT: one that returned earlier would destroy a running std::thread
        // and end the whole test program.
        other.join();
        ASSERT_EQ(resultA.outcome, Int16Conversion::Outcome::converted);
        ASSERT_EQ(resultB.outcome, Int16Conversion::Outcome::converted);
        EXPECT_EQ(testing::readWav(dir.path("a.wav"))->shorts, asInt16(a));
        EXPECT_EQ(testing::readWav(dir.path("b.wav"))->shorts, asInt16(b));
        EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"a.wav", "b.wav"}));
        // Each round starts from an empty directory, so a leftover found by the name check belongs
        // to that round.
        std::filesystem::remove(dir.path("a.wav"));
        std::filesystem::remove(dir.path("b.wav"));
    }
}

// The temporary file's name is short and taken relative to the directory, so
// an output path just under PATH_MAX converts.
TEST(Int16Finalisation, PathNearPathMaxConverts) {
    TempDir dir;
    std::filesystem::path deep = dir.root();
    while (deep.string().size() < PATH_MAX - 250) deep /= std::string(200, 'd');
    // Names of 200 characters bring the path to within 250 of PATH_MAX, and this last one fills it
    // up to PATH_MAX - 9. It has between 40 and 240 characters, under the usual limit of 255 for
    // one name. With "/r.wav" the path comes to PATH_MAX - 3.
    deep /= std::string(PATH_MAX - 10 - deep.string().size(), 'n');
    std::filesystem::create_directories(deep);
    const std::string path = (deep / "r.wav").string();
    ASSERT_LT(path.size(), size_t{PATH_MAX});
    ASSERT_GT(path.size(), size_t{PATH_MAX} - 16);
    writeFloatWav(path, {0.5f});
    EXPECT_EQ(convertFileToInt16(path).outcome, Int16Conversion::Outcome::converted);
    // (libsndfile's own sf_open takes no path this long.)
    auto opened = AudioFileReader::open(path);
    auto& reader = std::get<std::unique_ptr<AudioFileReader>>(opened);
    float back = 0.0f;
    EXPECT_EQ(std::get<int64_t>(reader->readFloat(&back, 1)), 1);
    // The reader divides by 32768 while the conversion multiplied by 32767, so 0.5 does not come
    // back exactly.
    EXPECT_EQ(back, 16383.0f / 32768.0f);
}

// The 16-bit file is the owner's alone, whatever the umask.
TEST(Int16Finalisation, SixteenBitFileIsPrivate) {
    TempDir dir;
    const std::string path = dir.path("rec.wav");
    writeFloatWav(path, {0.5f});
    // With a umask of 0 nothing is masked, so the mode seen below is the one the file was created
    // with. The umask belongs to the whole process and is put back before the first ASSERT, which
    // might return.
    const mode_t saved = ::umask(0);
    const auto result = convertFileToInt16(path);
    ::umask(saved);
    ASSERT_EQ(result.outcome, Int16Conversion::Outcome::converted);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A run killed half-way through its rewrite: its 16-bit file is unnamed
// (nothing of it is left) or, where the file system cannot do that, a partial
// that the next rewrite in the directory removes, while one whose writer is
// still alive, and files that are not ours, stay.
TEST(Int16Finalisation, RewriteKilledHalfWayLeavesNothingForGood) {
    // Both ways of making the temporary are run, whatever the file system offers.
    for (const bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed" : "named partial");
        TempDir dir;
        const std::string path = dir.path("rec.wav");
        writeFloatWav(path, ramp(1000, 0.5f));
        std::ofstream(dir.path(".tmpabcdefgh")) << "someone else's";
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child writes half of the 1000 frames it announced and is then killed. SIGKILL cannot
        // be caught, so no destructor or guard gets to tidy up.
        if (child == 0) {
            auto directory = files::Directory::open(dir.root().string(), path);
            auto made = AudioFileWriter::createTemporary(
                std::get<files::Directory>(directory),
                AudioFileSettings{SampleEncoding::int16, 44100.0, 1, 1000}, unnamed);
            const std::vector<int16_t> half(500, 7);
            std::get<std::unique_ptr<AudioFileWriter>>(made)->writeInt16(half.data(), 500);
            ::raise(SIGKILL);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // Confirms that the child died by a signal rather than ending some other way.
        ASSERT_TRUE(WIFSIGNALED(status));
        // The recording and the foreign file are there in both cases; the third name is the dead
        // child's partial.
        EXPECT_EQ(namesIn(dir).size(), unnamed ? 2u : 3u);

        // A live writer's partial in the same directory.
        auto directory = files::Directory::open(dir.root().string(), path);
        // The writer stays alive in this variable until the end of the round, so its partial
        // counts as in use during the conversion.
        auto live = AudioFileWriter::createTemporary(std::get<files::Directory>(directory),
                                                     AudioFileSettings{}, false);
        const std::string liveName = std::get<std::unique_ptr<AudioFileWriter>>(live)->name();

        Int16Options options;
        options.unnamedTemporary = unnamed;
        EXPECT_EQ(convertFileToInt16(path, options).outcome, Int16Conversion::Outcome::converted);
        // The dead child's partial is gone and the other three remain. The list is in sorted
        // order, so this relies on the partial's name sorting before ".tmpabcdefgh".
        EXPECT_EQ(namesIn(dir), (std::vector<std::string>{liveName, ".tmpabcdefgh", "rec.wav"}));
        // All 1000 samples, not the child's 500: the float recording came through the killed
        // rewrite whole.
        EXPECT_EQ(testing::readWav(path)->shorts.size(), 1000u);
    }
}

}  // namespace
}  // namespace marrowfen
