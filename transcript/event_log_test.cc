/*
 * Drives EventLog through a sink that keeps what it is given and compares the JSON text byte for
 * byte, field order and number format included. A table pairs a call with the object it has to end
 * with and the kind that object is marked with. Each row gets a fresh sink and log, so a kept name
 * cannot carry over into the next row. String escaping and the wall-clock text need no log and are
 * tested directly.
 */
#include "transcript/event_log.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace marrowfen {
namespace {

// Stands in for the real writer: objects stay in the order they were written, each with its Kind,
// so a test sees both the text and whether it may be dropped.
struct Collected final : JsonLineSink {
    std::vector<std::pair<std::string, Kind>> objects;
    void writeObject(std::string object, Kind kind) override {
        objects.emplace_back(std::move(object), kind);
    }
};

struct EventCase {
    const char* name;
    std::function<void(EventLog&)> call;
    // Holds the event and t members too; just the outer braces are left out, and the loop adds
    // them.
    std::string json;  // after {"event":...,"t":12.346
    bool droppable = false;
};

// Each event's exact shape: a controller reads these fields by name.
TEST(EventLog, EachEventHasItsFields) {
    EventLog::Settings warm;
    warm.mode = "warm";
    warm.path = "/tmp/a \"b\".wav";
    warm.rate = 44100;
    warm.channels = 2;
    warm.gain = 5;
    warm.microphone = "channel";
    warm.microphoneDevice = "Built-in Mic";
    warm.applications = {"firefox"};
    warm.timeoutSeconds = 180;
    // A copy of warm with everything but the timeout replaced, so 180 appears in both expected
    // objects.
    EventLog::Settings stream = warm;
    stream.mode = "stream";
    stream.path.reset();
    stream.rate = 16000;
    stream.channels = 1;
    stream.hq = true;
    stream.gain = 1.5f;
    stream.microphone = "off";
    stream.microphoneDevice.clear();
    stream.applications.clear();
    stream.excludedApplications = {"a", "b"};
    // Levels come out with two decimals: -12.0412 as -12.04.
    const float peaks[] = {-12.0412f, -100.0f};
    const float rms[] = {-15.5f, -100.0f};
    const EventCase cases[] = {
        {"ready_file", [&](EventLog& e) { e.ready(warm); },
         R"("event":"ready","t":12.346,"mode":"warm","path":"/tmp/a \"b\".wav","rate":44100,)"
         R"("channels":2,"gain":5.000,"hq":false,"microphone":"channel",)"
         R"("microphone_device":"Built-in Mic","applications":["firefox"],)"
         R"("excluded_applications":[],"timeout":180)"},
        {"ready_stream", [&](EventLog& e) { e.ready(stream); },
         R"("event":"ready","t":12.346,"mode":"stream","stream":true,"rate":16000,"channels":1,)"
         R"("gain":1.500,"hq":true,"microphone":"off","applications":[],)"
         R"("excluded_applications":["a","b"],"timeout":180)"},
        {"started", [](EventLog& e) { e.started("2027-01-04T21:05:37.123Z", 16000, 1, {}); },
         R"("event":"started","t":12.346,"wall_clock":"2027-01-04T21:05:37.123Z","rate":16000,)"
         R"("channels":1,"stream":true)"},
        {"level", [&](EventLog& e) { e.level(4410, peaks, rms); },
         R"("event":"level","t":12.346,"frame":4410,"peak_dbfs":[-12.04,-100.00],)"
         R"("rms_dbfs":[-15.50,-100.00])",
         true},
        {"lost", [](EventLog& e) { e.lost(88200, 1.5, "output"); },
         R"("event":"lost","t":12.346,"frame":88200,"seconds":1.500,"source":"output")"},
        {"stream_dropped", [](EventLog& e) { e.streamDropped(32000, 1600); },
         R"("event":"stream_dropped","t":12.346,"frame":32000,"frames":1600)"},
        {"write_error_repeated", [](EventLog& e) { e.writeError("Write error", 7); },
         R"("event":"write_error","t":12.346,"message":"Write error","repeated":7)"},
        {"application_added", [](EventLog& e) { e.applicationAdded("Firefox", "firefox", 42); },
         R"("event":"application_added","t":12.346,"name":"Firefox","binary":"firefox","pid":42)"},
        {"microphone_back", [](EventLog& e) { e.microphoneBack("USB"); },
         R"("event":"microphone_back","t":12.346,"device":"USB")"},
        {"resumed", [](EventLog& e) { e.resumed(); }, R"("event":"resumed","t":12.346)"},
        {"stopped_stream", [](EventLog& e) { e.stopped(16000, {}); },
         R"("event":"stopped","t":12.346,"frames":16000,"stream":true)"},
        // The file that was kept under another name is the one stopped names.
        {"stopped_kept_as",
         [](EventLog& e) {
             // Two calls on one log: the name given here wins over the path given to stopped, and
             // the loop compares just the last object.
             e.keptAs("/tmp/a-1.wav");
             e.stopped(5, std::string("/tmp/a.wav"));
         },
         R"("event":"stopped","t":12.346,"frames":5,"path":"/tmp/a-1.wav")"},
    };
    for (const EventCase& c : cases) {
        SCOPED_TRACE(c.name);
        Collected out;
        // A fixed clock makes t exact: 12.3456 is written as 12.346.
        EventLog log(out, [] { return 12.3456; });
        c.call(log);
        // back() on an empty vector is undefined, so a call that wrote nothing has to end the test
        // here.
        ASSERT_FALSE(out.objects.empty());
        EXPECT_EQ(out.objects.back().first, "{" + c.json + "}");
        EXPECT_EQ(out.objects.back().second,
                  c.droppable ? JsonLineSink::Kind::droppable : JsonLineSink::Kind::kept);
    }
}

TEST(EventLog, StringsAreValidJsonWhateverTheyHold) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", R"("plain")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"line\nbreak\r\ttab", R"("line\nbreak\r\ttab")"},
        {std::string("nul\0bel\x07", 8), R"("nul\u0000bel\u0007")"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xa4",
         "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xa4\""},
        // Not UTF-8: a lone continuation byte, a cut sequence, an overlong
        // form, a surrogate.
        {"a\x80z", R"("a\ufffdz")"},
        {"a\xe2\x82", R"("a\ufffd\ufffd")"},
        {"\xc0\xaf", R"("\ufffd\ufffd")"},
        {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
    };
    for (const auto& [text, json] : cases) EXPECT_EQ(jsonString(text), json);
}

TEST(EventLog, WallClockIsUtcWithMilliseconds) {
    EXPECT_EQ(EventLog::wallClockText(0), "1970-01-01T00:00:00.000Z");
    // 1799097937 s are 20822 days and 77137 s, which is 21:25:37; the last three digits are the
    // milliseconds.
    EXPECT_EQ(EventLog::wallClockText(1799097937123), "2027-01-04T21:25:37.123Z");
    // The leap day of a century year that 400 divides; .999 must not round up into the next
    // second.
    EXPECT_EQ(EventLog::wallClockText(951782400999), "2000-02-29T00:00:00.999Z");
}

}  // namespace
}  // namespace marrowfen
