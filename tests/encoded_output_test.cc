#include <gtest/gtest.h>

#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>

#include "test_support.h"

// The FLAC and Ogg Opus outputs through the whole recorder on the scripted
// capture: what the file holds, its lines, and where it ends up when the
// path changes under it.

namespace marrowfen {
namespace {

using testing::Harness;

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void plant(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

struct Format {
    const char* name;
    const char* outName;
    int format;  // libsndfile's major|subtype
    int rate;    // of the file
    const char* magic;
};

void PrintTo(const Format& f, std::ostream* os) {
    *os << f.name;
}

const Format kFormats[] = {
    {"Flac", "out.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, "fLaC"},
    {"FlacInCapitals", "out.FLAC", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 44100, "fLaC"},
    {"Opus", "out.opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, 48000, "OggS"},
    {"Ogg", "out.Ogg", SF_FORMAT_OGG | SF_FORMAT_OPUS, 48000, "OggS"},
};

// Frames the file holds for blocks of 1024 at 48 kHz.
size_t framesFor(const Format& f, size_t blocks) {
    return f.rate == 48000 ? 1024 * blocks : 940 * blocks;
}

void record(Harness& h) {
    ASSERT_EQ(h.recorder().warmUp(), std::nullopt);
    h.recorder().startRecording();
    h.log().clear();
}

class EncodedOutput : public ::testing::TestWithParam<Format> {};

TEST_P(EncodedOutput, WrittenAsItRecordsAndNeverRewritten) {
    const Format& f = GetParam();
    Harness h({}, f.outName);
    record(h);
    h.feedLevel(48000.0, 2, 1024, 0.1f);
    // Whole from its first block on: the headers are in before it has a name.
    EXPECT_EQ(slurp(h.outPath()).substr(0, 4), f.magic);
    struct stat before {};
    ASSERT_EQ(::stat(h.outPath().c_str(), &before), 0);
    for (int i = 0; i < 4; ++i) h.feedLevel(48000.0, 2, 1024, 0.1f);
    h.recorder().requestStop();

    struct stat after {};
    ASSERT_EQ(::stat(h.outPath().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    const auto file = testing::readWav(h.outPath());
    ASSERT_TRUE(file);
    EXPECT_EQ(file->format, f.format);
    EXPECT_EQ(file->sampleRate, f.rate);
    EXPECT_EQ(file->channels, 1);
    const auto lines = h.log().lines();
    ASSERT_GE(lines.size(), 5u);
    EXPECT_EQ(lines[0], "Output file opened: " + h.outPath() + "\n");
    EXPECT_EQ(lines[1], "First buffer written: " + std::to_string(framesFor(f, 1)) +
                            " frames (from 1024 @ 48000.0Hz)\n");
    // Nothing to convert: the stop goes straight to its totals, in the
    // file's frames at its own rate.
    EXPECT_EQ(lines[lines.size() - 2], "SCStream stopped and released\n");
    const int64_t total = std::stoll(lines.back().substr(lines.back().rfind(' ')));
    EXPECT_EQ(lines.back(), "Recording stopped. Total frames: " + std::to_string(total) + "\n");
    EXPECT_GE(total, static_cast<int64_t>(framesFor(f, 5)));
    EXPECT_LE(total, static_cast<int64_t>(framesFor(f, 5)) + 4);
    if (f.rate == 44100) {
        EXPECT_EQ(file->samples.size(), static_cast<size_t>(total));
    }
    EXPECT_EQ(h.exits(), std::vector<int>{kStatusStopped});
}

// The creation failures are the WAV path's, word for word, and leave what
// is at the path alone.
TEST_P(EncodedOutput, CreationFailsAsTheWavDoes) {
    const Format& f = GetParam();
    for (const bool fifo : {false, true}) {
        SCOPED_TRACE(fifo ? "a FIFO at the path" : "no directory");
        const std::string name = fifo ? f.outName : std::string("missing/") + f.outName;
        Harness h({}, name);
        Harness wav({}, fifo ? "out.wav" : "missing/out.wav");
        if (fifo) {
            ASSERT_EQ(::mkfifo(h.outPath().c_str(), 0600), 0);
            ASSERT_EQ(::mkfifo(wav.outPath().c_str(), 0600), 0);
        }
        record(h);
        record(wav);
        h.feedLevel(48000.0, 2, 1024, 0.1f);
        wav.feedLevel(48000.0, 2, 1024, 0.1f);
        ASSERT_EQ(h.log().lines().size(), 1u);
        std::string expected = wav.log().lines()[0];
        const std::string wavPath = wav.outPath();
        expected.replace(expected.find(wavPath), wavPath.size(), h.outPath());
        if (!fifo) {
            const std::string wavDir = wav.dir().path("missing");
            expected.replace(expected.find(wavDir), wavDir.size(), h.dir().path("missing"));
        }
        EXPECT_EQ(h.log().lines()[0], expected);
        h.recorder().requestStop();
        EXPECT_EQ(h.exits(), std::vector<int>{kStatusRecordingLost});
        if (fifo) {
            struct stat st {};
            ASSERT_EQ(::lstat(h.outPath().c_str(), &st), 0);
            EXPECT_TRUE(S_ISFIFO(st.st_mode));
        }
    }
}

// Whatever becomes of the path while it records, the file this run wrote
// keeps a name, and another run's file at the path is never touched.
TEST_P(EncodedOutput, KeptWholeWhenThePathChanges) {
    const Format& f = GetParam();
    const std::string ext = std::filesystem::path(f.outName).extension().string();
    struct Change {
        const char* name;
        void (*change)(Harness& h, const std::string& ext);
        const char* keptStem;  // where it goes instead of the path
    };
    const Change changes[] = {
        {"deleted", [](Harness& h, const std::string&) { std::filesystem::remove(h.outPath()); },
         nullptr},
        {"renamed",
         [](Harness& h, const std::string& e) {
             std::filesystem::rename(h.outPath(), h.dir().path("moved" + e));
         },
         "moved"},
        {"taken",
         [](Harness& h, const std::string&) {
             std::filesystem::remove(h.outPath());
             plant(h.outPath(), "other run");
         },
         "out-1"},
        {"taken with the side name too",
         [](Harness& h, const std::string& e) {
             std::filesystem::remove(h.outPath());
             plant(h.outPath(), "other run");
             plant(h.dir().path("out-1" + e), "side");
         },
         "out-2"},
    };
    for (const Change& c : changes) {
        SCOPED_TRACE(c.name);
        Harness h({}, f.outName);
        record(h);
        h.feedLevel(48000.0, 2, 1024, 0.1f);
        c.change(h, ext);
        h.feedLevel(48000.0, 2, 1024, 0.1f);
        h.recorder().requestStop();

        const std::string kept = c.keptStem ? h.dir().path(c.keptStem + ext) : h.outPath();
        const auto file = testing::readWav(kept);
        ASSERT_TRUE(file) << kept;
        EXPECT_EQ(file->format, f.format);
        EXPECT_GE(file->samples.size(), framesFor(f, 2) - (f.rate == 48000 ? 1024 : 0));
        const bool taken = c.keptStem && std::string(c.keptStem) != "moved";
        if (taken) {
            EXPECT_EQ(slurp(h.outPath()), "other run");
        }
        const auto lines = h.log().lines();
        const std::string keptLine =
            "Output path now names another file; recording kept as " + kept + "\n";
        EXPECT_EQ(std::count(lines.begin(), lines.end(), keptLine), taken ? 1 : 0);
        EXPECT_EQ(h.exits(), std::vector<int>{kStatusStopped});
        for (const auto& entry : std::filesystem::directory_iterator(h.dir().root())) {
            EXPECT_NE(entry.path().filename().string().rfind(".marrowfen-partial-", 0), 0u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Table, EncodedOutput, ::testing::ValuesIn(kFormats),
                         [](const auto& testCase) { return std::string(testCase.param.name); });

// FLAC is lossless over the 16-bit WAV: the very same samples, shaping and
// truncation included, for a signal that is not a level.
TEST(FlacOutput, HoldsExactlyTheSamplesOfTheWav) {
    Harness flac({}, "out.flac");
    Harness wav({}, "out.wav");
    std::vector<std::vector<float>> ramp(2, std::vector<float>(1024));
    for (size_t i = 0; i < 1024; ++i) {
        ramp[0][i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
        ramp[1][i] = -0.1f + 0.0002f * static_cast<float>(i);
    }
    for (Harness* h : {&flac, &wav}) {
        record(*h);
        for (int i = 0; i < 6; ++i) h->feedChannels(48000.0, ramp);
        h->recorder().stopRecording();
    }
    const auto flacFile = testing::readWav(flac.outPath());
    const auto wavFile = testing::readWav(wav.outPath());
    ASSERT_TRUE(flacFile);
    ASSERT_TRUE(wavFile);
    EXPECT_GE(flacFile->shorts.size(), 6u * 940);
    EXPECT_EQ(flacFile->shorts, wavFile->shorts);
    EXPECT_EQ(flac.log().lines().back(), wav.log().lines().back());
}

}  // namespace
}  // namespace marrowfen
