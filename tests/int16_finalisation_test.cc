/*
 * Checks the conversion of a finished float WAV to 16-bit PCM, first sample by sample through
 * floatToInt16, then on whole files. The file tests write a float WAV, convert it by path and read
 * the result back. They cover the two outcomes that leave the recording as it was, empty and
 * failed, and what happens when something already occupies temp_int16.wav, the temporary name in
 * the recording's directory.
 */
#include <gtest/gtest.h>

#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>

#include "platform/audio_file/audio_file.h"
#include "sink/int16_finalisation.h"
#include "test_support.h"

namespace marrowfen {
namespace {

using testing::TempDir;

struct SampleCase {
    float in;
    int16_t out;
};

void PrintTo(const SampleCase& c, std::ostream* os) {
    *os << c.in;
}

class FloatToInt16 : public ::testing::TestWithParam<SampleCase> {};

TEST_P(FloatToInt16, ScalesTruncatesAndSaturates) {
    EXPECT_EQ(floatToInt16(GetParam().in), GetParam().out);
}

// The scale is 32767 and the fraction is dropped toward zero: 0.5 gives 16383.5, so 16383, and
// 0.95 gives about 31128.6, so 31128; rounding would break both. Hence -1.0 gives -32767, and
// -32768 appears only when a value below the range saturates, as -1.5 does. NaN has no place in
// the range and becomes 0.
INSTANTIATE_TEST_SUITE_P(Table, FloatToInt16,
                         ::testing::Values(SampleCase{1.0f, 32767}, SampleCase{-1.0f, -32767},
                                           SampleCase{0.5f, 16383}, SampleCase{-0.5f, -16383},
                                           SampleCase{0.95f, 31128}, SampleCase{-0.95f, -31128},
                                           SampleCase{0.0f, 0}, SampleCase{1.5f, 32767},
                                           SampleCase{-1.5f, -32768}, SampleCase{INFINITY, 32767},
                                           SampleCase{-INFINITY, -32768}, SampleCase{NAN, 0}));

// There is no explicit close: the writer is destroyed on return, and callers open the file by path
// only after that. A failed assertion leaves just this helper, not the calling test.
void writeFloatWav(const std::string& path, const std::vector<float>& samples) {
    auto created = AudioFileWriter::create(path, AudioFileSettings{});
    auto& writer = std::get<std::unique_ptr<AudioFileWriter>>(created);
    ASSERT_EQ(writer->writeFloat(samples.data(), static_cast<int64_t>(samples.size())),
              std::nullopt);
}

// Reads raw bytes, so comparisons cover the header as well as the samples. A file that cannot be
// opened gives an empty string.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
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
    EXPECT_EQ(wav->shorts, (std::vector<int16_t>{32767, -32767, 16383, -16383, 31128, -31128}));
    // The temporary must be gone after a successful conversion, leaving only the recording.
    EXPECT_FALSE(std::filesystem::exists(dir.path("temp_int16.wav")));
}

// Chunking is an implementation detail: any chunk size gives the same file.
TEST(Int16Finalisation, ManyChunksGiveTheSameBytes) {
    TempDir dir;
    // The length is chosen to leave a short last chunk: 100003 leaves 1699 over at 4096 and 1 over
    // at 7, while 1 << 20 is larger than the whole.
    std::vector<float> samples(100003);
    // The fixed seed makes the samples the same on each run, so a failure can be repeated.
    std::mt19937 random(3);
    std::uniform_real_distribution<float> level(-0.95f, 0.95f);
    for (auto& s : samples) s = level(random);
    std::string reference;
    for (size_t chunk : {size_t{1} << 20, size_t{4096}, size_t{7}}) {
        const std::string path = dir.path("rec" + std::to_string(chunk) + ".wav");
        writeFloatWav(path, samples);
        ASSERT_EQ(convertFileToInt16(path, chunk).frames, 100003);
        const std::string bytes = slurp(path);
        // The first size, the largest, sets the reference; the smaller ones are compared with it
        // byte for byte.
        if (reference.empty()) reference = bytes;
        EXPECT_EQ(bytes, reference) << chunk;
    }
}

// Having no frames is an outcome of its own, not a failure, and the file is not rewritten: its
// bytes, float header included, stay the same.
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
    EXPECT_FALSE(result.error.description.empty());
}

// A leftover temporary must neither block the conversion nor leak into its result: the recording
// holds just the converted 0.5, which is 16383.
TEST(Int16Finalisation, StaleTemporaryIsReplacedAndGone) {
    TempDir dir;
    const std::string path = dir.path("rec.wav");
    writeFloatWav(path, {0.5f});
    std::ofstream(dir.path("temp_int16.wav")) << "stale";
    EXPECT_EQ(convertFileToInt16(path).outcome, Int16Conversion::Outcome::converted);
    EXPECT_FALSE(std::filesystem::exists(dir.path("temp_int16.wav")));
    EXPECT_EQ(testing::readWav(path)->shorts, std::vector<int16_t>{16383});
}

// Opening the temporary name for writing through the link would overwrite the victim. The
// conversion must still succeed, so the link may not simply make it fail.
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

// The output format is WAV whatever the path's extension says.
TEST(Int16Finalisation, PathWithoutWavExtensionStillHoldsAWav) {
    TempDir dir;
    const std::string path = dir.path("recording.raw");
    writeFloatWav(path, {0.5f, -0.5f});
    EXPECT_EQ(convertFileToInt16(path).outcome, Int16Conversion::Outcome::converted);
    EXPECT_EQ(testing::readWav(path)->format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
}

// A directory in the temporary file's place cannot be cleared away: the
// conversion fails and the float recording stays as it was.
TEST(Int16Finalisation, BlockedTemporaryFailsAndKeepsTheFloatFile) {
    TempDir dir;
    const std::string path = dir.path("rec.wav");
    writeFloatWav(path, {0.5f});
    std::filesystem::create_directory(dir.path("temp_int16.wav"));
    const auto result = convertFileToInt16(path);
    EXPECT_EQ(result.outcome, Int16Conversion::Outcome::failed);
    // Still float: the recording may not be touched until the converted copy is ready to take its
    // place.
    EXPECT_EQ(testing::readWav(path)->format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
}

}  // namespace
}  // namespace marrowfen
