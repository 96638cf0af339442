// The events a controller reads (--events-fd), against the scripted capture
// service: what each kind of run tells, where a loss sits, and that the
// stderr lines stay as they were.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace marrowfen {
namespace {

using testing::Harness;
using Script = ScriptedCaptureService::Script;

Script withInput() {
    Script s;
    s.inputs = {Device{8, "built-in", "Built-in Mic"}};
    s.defaultInput = 8;
    return s;
}

// One number field of an event object.
double field(const std::string& object, const std::string& name) {
    const std::regex number("\"" + name + "\":(-?[0-9.]+)");
    std::smatch m;
    if (!std::regex_search(object, m, number)) return NAN;
    return std::stod(m[1]);
}

std::vector<double> list(const std::string& object, const std::string& name) {
    const std::regex numbers("\"" + name + "\":\\[([^\\]]*)\\]");
    std::smatch m;
    std::vector<double> values;
    if (!std::regex_search(object, m, numbers)) return values;
    std::string rest = m[1];
    for (size_t at = 0; at < rest.size();) {
        const size_t comma = rest.find(',', at);
        values.push_back(std::stod(rest.substr(at, comma - at)));
        at = comma == std::string::npos ? rest.size() : comma + 1;
    }
    return values;
}

int64_t totalOf(const std::vector<std::string>& lines) {
    const std::string prefix = "Recording stopped. Total frames: ";
    for (const std::string& line : lines) {
        if (line.starts_with(prefix)) return std::stoll(line.substr(prefix.size()));
    }
    return -1;
}

struct RunCase {
    const char* name;
    bool stream;
    ResamplerChoice resampling;
    Script script;
    // What the events say of the output.
    std::string ready;    // the start of the ready event after "t"
    std::string started;  // the end of the started event after wall_clock
    double rate;
    size_t channels;
};

// Every kind of run: ready with the options as understood, one started,
// a level every tenth of a second of output at the level written, and
// stopped with the total of the last line.
TEST(RecordingEvents, EachRunTellsItsOutputAndLevels) {
    const ResamplerChoice mic{.microphone = MicrophoneUse::ownChannel};
    const RunCase cases[] = {
        {"file",
         false,
         {},
         {},
         R"("mode":"warm","path":")",
         R"("rate":44100,"channels":1,"path":")",
         44100,
         1},
        {"stream",
         true,
         {},
         {},
         R"("mode":"stream","stream":true,"rate":16000,"channels":1,)",
         R"("rate":16000,"channels":1,"stream":true})",
         16000,
         1},
        {"hq_stream",
         true,
         {.bandLimited = true},
         {},
         R"("mode":"stream","stream":true,"rate":16000,"channels":1,"gain":5.000,"hq":true,)",
         R"("rate":16000,"channels":1,"stream":true})",
         16000,
         1},
        {"file_with_microphone", false, mic, withInput(), R"("mode":"warm","path":")",
         R"("rate":44100,"channels":2,"path":")", 44100, 2},
    };
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h(c.script, "out.wav", 180, c.resampling);
        h.recordEvents();
        h.recorder().setStreamPCMMode(c.stream);
        ASSERT_EQ(h.recorder().warmUp(), std::nullopt);
        h.recorder().startRecording();
        // 0.05 on every channel: 0.25 written, -12.04 dBFS. Paced as a live
        // capture would: the aligned sources need both clocks' history.
        const auto interval = std::chrono::microseconds(21333);
        auto next = std::chrono::steady_clock::now();
        for (int i = 0; i < 47; ++i) {
            h.capture().deliver(
                AudioBlock::fromChannels(48000, testing::constantChannels(2, 1024, 0.05f)));
            if (c.script.defaultInput) {
                h.capture().deliverMicrophone(
                    AudioBlock::fromChannels(48000, testing::constantChannels(1, 1024, 0.05f)));
            }
            h.capture().endBatch();
            std::this_thread::sleep_until(next += interval);
        }
        h.capture().drainDeliveries();
        h.recorder().requestStop();

        const auto ready = h.events().named("ready");
        ASSERT_EQ(ready.size(), 1u);
        EXPECT_NE(ready[0].find(c.ready), std::string::npos) << ready[0];
        const auto started = h.events().named("started");
        ASSERT_EQ(started.size(), 1u);
        EXPECT_TRUE(std::regex_search(
            started[0], std::regex(R"("wall_clock":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z",)")))
            << started[0];
        EXPECT_NE(started[0].find(c.started), std::string::npos) << started[0];

        const int64_t total = totalOf(h.log().lines());
        const auto levels = h.events().named("level");
        EXPECT_EQ(static_cast<int64_t>(levels.size()), total / std::lround(c.rate / 10));
        int64_t frame = 0;
        int steady = 0;
        for (const std::string& level : levels) {
            EXPECT_EQ(field(level, "frame"),
                      static_cast<double>(frame += std::lround(c.rate / 10)));
            const auto peaks = list(level, "peak_dbfs");
            ASSERT_EQ(peaks.size(), c.channels) << level;
            bool atLevel = true;
            for (double p : peaks) atLevel = atLevel && std::fabs(p - -12.04) < 0.01;
            steady += atLevel && list(level, "rms_dbfs") == peaks;
        }
        // The aligned sources and the band-limited filter take a moment to
        // settle; the rest is the level written.
        EXPECT_GE(steady, static_cast<int>(levels.size()) - 3);

        const auto stopped = h.events().named("stopped");
        ASSERT_EQ(stopped.size(), 1u);
        EXPECT_EQ(field(stopped[0], "frames"), static_cast<double>(total));
        EXPECT_EQ(h.events().objects().back(), stopped[0]);
    }
}

// The capture fills a loss with silence and says how long it was only
// after the audio that followed: the event names the output frame where that
// silence begins, wherever the report comes. Around a silent source there is
// no telling the fill apart: it is placed just before the report.
TEST(RecordingEvents, LossIsPlacedWhereItsSilenceBegins) {
    struct Case {
        const char* name;
        float before;
        int blocksAfter;  // of the level, between the silence and the report
        int64_t frame;
    };
    const Case cases[] = {{"reported_at_once", 0.05f, 0, 44100},
                          {"reported_after_more_audio", 0.05f, 3, 44100},
                          {"silent_all_along", 0.0f, 0, 44100}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.recordEvents();
        ASSERT_EQ(h.recorder().warmUp(), std::nullopt);
        h.recorder().startRecording();
        for (int i = 0; i < 10; ++i) h.feedLevel(48000, 2, 4800, c.before);  // 44100 frames
        for (int i = 0; i < 5; ++i) h.feedLevel(48000, 2, 4800, 0.0f);       // the silence
        for (int i = 0; i < c.blocksAfter; ++i) h.feedLevel(48000, 2, 4800, 0.05f);
        h.capture().tell([](CaptureEvents& e, CaptureStream& s) { e.captureDidLoseAudio(s, 0.5); });
        h.feedLevel(48000, 2, 4800, 0.05f);
        h.recorder().requestStop();
        const auto lost = h.events().named("lost");
        ASSERT_EQ(lost.size(), 1u);
        EXPECT_EQ(lost[0], R"({"event":"lost","t":0.000,"frame":)" + std::to_string(c.frame) +
                               R"(,"seconds":0.500,"source":"output"})");
        const auto wav = testing::readWav(h.outPath());
        ASSERT_TRUE(wav);
        ASSERT_GT(wav->shorts.size(), 44100u + 22050u);
        EXPECT_EQ(wav->shorts[44099] != 0, c.before != 0);
        EXPECT_EQ(wav->shorts[44100], 0);
        EXPECT_EQ(wav->shorts[44100 + 22049], 0);
        EXPECT_NE(wav->shorts[44100 + 22050], 0);
    }
}

// The events are an addition: with them, every stderr line is as without.
TEST(RecordingEvents, StderrLinesAreTheSameWithEvents) {
    std::vector<std::string> runs[2];
    for (const bool events : {false, true}) {
        Harness h;
        if (events) h.recordEvents();
        ASSERT_EQ(h.recorder().warmUp(), std::nullopt);
        h.recorder().startRecording();
        for (int i = 0; i < 5; ++i) h.feedLevel(48000, 2, 1024, 0.05f);
        h.capture().tell([](CaptureEvents& e, CaptureStream& s) { e.captureDidMove(s, "Other"); });
        h.recorder().requestStop();
        for (std::string line : h.log().lines()) {
            if (line.starts_with("[WARM] Ready in")) continue;
            if (const size_t at = line.find(h.dir().root().string()); at != std::string::npos) {
                line.replace(at, h.dir().root().string().size(), "DIR");
            }
            runs[events].push_back(line);
        }
        EXPECT_EQ(h.events().objects().empty(), !events);
    }
    EXPECT_EQ(runs[0], runs[1]);
}

// With the microphone or the band-limited filter, frames of several blocks
// go out at once: the first-block line names the captured frames behind
// them, not the last block's.
TEST(RecordingEvents, FirstBlockLineNamesTheFramesBehindIt) {
    const ResamplerChoice cases[] = {{.bandLimited = true},
                                     {.microphone = MicrophoneUse::ownChannel}};
    for (const ResamplerChoice& resampling : cases) {
        Harness h(withInput(), "out.wav", 180, resampling);
        ASSERT_EQ(h.recorder().warmUp(), std::nullopt);
        h.recorder().startRecording();
        for (int i = 0; i < 20; ++i) {
            h.capture().deliver(
                AudioBlock::fromChannels(48000, testing::constantChannels(2, 1024, 0.05f)));
            h.capture().deliverMicrophone(
                AudioBlock::fromChannels(48000, testing::constantChannels(1, 1024, 0.05f)));
            h.capture().endBatch();
        }
        h.capture().drainDeliveries();
        h.recorder().requestStop();
        const std::regex first(
            R"(First buffer written: (\d+) frames \(from (\d+) @ 48000\.0Hz\)\n)");
        int found = 0;
        for (const std::string& line : h.log().lines()) {
            std::smatch m;
            if (!std::regex_match(line, m, first)) continue;
            ++found;
            const double written = std::stod(m[1]);
            EXPECT_EQ(std::stod(m[2]), std::round(written * 48000 / 44100)) << line;
        }
        EXPECT_EQ(found, 1);
    }
}

}  // namespace
}  // namespace marrowfen
