/*
 * Checks the audio file writer and reader against real files in a temporary directory: samples
 * come back unchanged, an existing path is refused, and a process killed while writing still
 * leaves a readable file. The round trip also compares the number of open descriptors before and
 * after, with writer and reader confined to inner scopes so that both are gone by the second
 * count.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "platform/audio_file/audio_file.h"
#include "test_support.h"

namespace marrowfen {
namespace {

using testing::TempDir;

int openDescriptors() {
    int count = 0;
    // The iterator holds a descriptor of its own while it walks the directory, so the result is
    // one too high. Both counts in a test include it, so compare two results rather than trust
    // one.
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
        EXPECT_EQ(back, (std::vector<float>{0.25f, -0.5f, 0.95f}));
    }
    EXPECT_EQ(openDescriptors(), before);
}

TEST(AudioFile, CreateRefusesAnExistingPath) {
    TempDir dir;
    std::ofstream(dir.path("x.wav")) << "x";
    EXPECT_TRUE(std::holds_alternative<CaptureError>(
        AudioFileWriter::create(dir.path("x.wav"), AudioFileSettings{})));
}

// A recorder killed without warning leaves a file that opens with every
// frame written until then.
TEST(AudioFile, KilledWriterLeavesACompleteFile) {
    TempDir dir;
    const std::string path = dir.path("killed.wav");
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child never gets back into the test runner: SIGKILL cannot be caught or blocked, so it
    // dies here with no destructor run and no close.
    if (child == 0) {
        auto created = AudioFileWriter::create(path, AudioFileSettings{});
        auto& writer = std::get<std::unique_ptr<AudioFileWriter>>(created);
        writer->keepHeaderCurrent();
        std::vector<float> block(940, 0.5f);
        for (int i = 0; i < 10; ++i) writer->writeFloat(block.data(), 940);
        ::kill(::getpid(), SIGKILL);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    const auto wav = testing::readWav(path);
    ASSERT_TRUE(wav);
    // Ten blocks of 940 frames, one channel: 9400 samples, so even the last block before the kill
    // must be counted by the header.
    EXPECT_EQ(wav->samples.size(), 9400u);
    EXPECT_EQ(wav->samples.back(), 0.5f);
}

TEST(Files, DirectoryOf) {
    EXPECT_EQ(files::directoryOf("/tmp/a.wav"), "/tmp");
    EXPECT_EQ(files::directoryOf("/a.wav"), "/");
    EXPECT_EQ(files::directoryOf("a.wav"), ".");
}

}  // namespace
}  // namespace marrowfen
