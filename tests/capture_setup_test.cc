/*
 * Runs the recorder's warm-up against a scripted capture service and checks what it asked for,
 * what it logged and what it returned. Each case builds a Script, gives it to a Harness, calls the
 * recorder, then reads the harness's log and the service's recorded calls. Tables cover the ways
 * warm-up can succeed or be refused and the choice of output; the remaining tests cover the
 * requested format, the delivery mode and the error texts.
 */
#include <gtest/gtest.h>

#include <regex>

#include "test_support.h"

namespace marrowfen {
namespace {

using testing::Harness;
using Script = ScriptedCaptureService::Script;
using Answer = ScriptedCaptureService::Answer;

const std::string kInit = "[WARM] Initializing ScreenCaptureKit...\n";
const std::string kRequest = "Requesting Screen Recording permission...\n";

// The elapsed time differs from run to run, so the line is matched by shape. The whole line must
// match, newline included: "Ready in 0.012s" fits the time part, while "0.12s" does not, having
// two decimals instead of three.
bool isReadyLine(const std::string& line) {
    static const std::regex ready(
        R"(\[WARM\] Ready in \d+\.\d{3}s\. Waiting for 'start' command\.\.\.\n)");
    return std::regex_match(line, ready);
}

struct SetupCase {
    const char* name;
    Script script;
    std::optional<Error> error;  // none: warm-up succeeds
    bool requestLine;
    // Whether the recorder still holds a stream afterwards. This is not the same as success: a
    // refused registration or start returns an error and yet leaves the stream in place.
    bool streamAfter;
    int listings;
    int starts;
};

void PrintTo(const SetupCase& c, std::ostream* os) {
    *os << c.name;
}

Script withAccess(bool mayCapture, bool allowOnAsk) {
    Script s;
    s.mayCapture = mayCapture;
    s.allowOnAsk = allowOnAsk;
    return s;
}

// Replaces the script's default outputs, so an empty list means no outputs at all. Ids are not
// made unique: {7, 7} gives two devices with the same id.
Script withOutputs(std::vector<uint32_t> ids) {
    Script s;
    s.outputs.clear();
    for (uint32_t id : ids) s.outputs.push_back(Device{id, std::to_string(id), "Output"});
    return s;
}

// Each refusal carries the script's own serviceError, so whichever step fails, the expected error
// is kService. The steps are independent flags, and whatever is not refused keeps the script's
// default answer.
Script refusing(bool registration, bool start, bool listing = false) {
    Script s;
    if (registration) s.receiverError = s.serviceError;
    if (start) s.startAnswer = Answer::error;
    if (listing) s.listingError = s.serviceError;
    return s;
}

const Error kDenied{"AudioRecorder", 2, "Screen Recording permission denied"};
const Error kNoOutputs{"AudioRecorder", 1, "No displays found"};
const Error kService = Script{}.serviceError;

class CaptureSetup : public ::testing::TestWithParam<SetupCase> {};

TEST_P(CaptureSetup, WarmUp) {
    const SetupCase& c = GetParam();
    Harness h(c.script);
    const auto error = h.recorder().warmUp();
    EXPECT_EQ(error, c.error);

    std::vector<std::string> expected{kInit};
    if (c.requestLine) expected.push_back(kRequest);
    auto lines = h.log().lines();
    // Success adds exactly two lines after the expected ones, the timed ready line and WARM_READY.
    // With the request line present that makes four lines, the ready line at index 2. The size is
    // asserted first because the lines are then indexed; both extras are cut off afterwards so
    // that the comparison below serves success and failure alike.
    if (!c.error) {
        ASSERT_EQ(lines.size(), expected.size() + 2);
        EXPECT_TRUE(isReadyLine(lines[expected.size()])) << lines[expected.size()];
        EXPECT_EQ(lines.back(), "WARM_READY\n");
        // Whoever waits for WARM_READY must see it at once, so nothing may remain unflushed when
        // warm-up returns.
        EXPECT_TRUE(h.log().unflushed().empty());
        lines.resize(expected.size());
    }
    EXPECT_EQ(lines, expected);

    const auto calls = h.capture().calls();
    EXPECT_EQ(calls.accessRequests, c.script.mayCapture ? 0 : 1);
    EXPECT_EQ(calls.listings, c.listings);
    EXPECT_EQ(calls.starts, c.starts);
    EXPECT_EQ(h.recorder().hasStream(), c.streamAfter);
    EXPECT_FALSE(h.recorder().isRecording());
}

// The counts show how far warm-up got. Refused access stops it before any listing; a refused
// listing or an empty one stops it before a stream exists; a refused registration stops it with a
// stream held but no start attempted; a refused start is counted as one start.
INSTANTIATE_TEST_SUITE_P(
    Table, CaptureSetup,
    ::testing::Values(
        SetupCase{"AccessPresent", withAccess(true, false), std::nullopt, false, true, 1, 1},
        SetupCase{"AccessGranted", withAccess(false, true), std::nullopt, true, true, 1, 1},
        SetupCase{"AccessRefused", withAccess(false, false), kDenied, true, false, 0, 0},
        SetupCase{"ListingRefused", refusing(false, false, true), kService, false, false, 1, 0},
        SetupCase{"NoOutputs", withOutputs({}), kNoOutputs, false, false, 1, 0},
        SetupCase{"RegistrationRefused", refusing(true, false), kService, false, true, 1, 0},
        SetupCase{"StartRefused", refusing(false, true), kService, false, true, 1, 1}),
    [](const auto& p) { return p.param.name; });

struct ChoiceCase {
    std::vector<uint32_t> outputs;
    std::optional<uint32_t> defaultOutput;
    uint32_t chosen;
};

void PrintTo(const ChoiceCase& c, std::ostream* os) {
    *os << "default " << (c.defaultOutput ? std::to_string(*c.defaultOutput) : "none");
}

class OutputChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(OutputChoice, PrefersTheDefaultElseTheFirst) {
    Script s = withOutputs(GetParam().outputs);
    s.defaultOutput = GetParam().defaultOutput;
    Harness h(s);
    ASSERT_EQ(h.recorder().warmUp(), std::nullopt);
    const auto calls = h.capture().calls();
    ASSERT_TRUE(calls.source);
    EXPECT_EQ(calls.source->kind, Source::Kind::systemOutput);
    EXPECT_EQ(calls.source->device, GetParam().chosen);
}

// A default that is listed wins: 7 out of {5, 7}. One that is not listed, such as 9, or 0 with
// only 3 present, falls back to the first output, as does having no default. A duplicated id still
// resolves to that id.
INSTANTIATE_TEST_SUITE_P(Table, OutputChoice,
                         ::testing::Values(ChoiceCase{{5, 7}, 7, 7}, ChoiceCase{{5, 7}, 9, 5},
                                           ChoiceCase{{7, 7}, 7, 7}, ChoiceCase{{3}, 0, 3},
                                           ChoiceCase{{5, 7}, std::nullopt, 5}));

TEST(CaptureSetup, AsksForWhatItNeeds) {
    Harness h;
    ASSERT_EQ(h.recorder().warmUp(), std::nullopt);
    const auto calls = h.capture().calls();
    EXPECT_EQ(calls.format, (CaptureFormat{48000, 2, AudioDelivery::batched}));
    EXPECT_EQ(calls.receiversAdded, 1);
    EXPECT_EQ(calls.queueLabel, "audio.queue");
}

// A file takes its audio in batches, for few wake-ups; a live stream each
// stretch at once, for latency.
TEST(CaptureSetup, DeliveryFollowsTheMode) {
    struct Case {
        bool stream;
        bool direct;
        AudioDelivery delivery;
    };
    for (const Case c :
         {Case{false, true, AudioDelivery::batched}, Case{false, false, AudioDelivery::batched},
          Case{true, false, AudioDelivery::immediate}}) {
        Harness h;
        // The mode is set before the stream is requested, since the delivery is part of the format
        // handed to the capture service. The direct case calls start without a warm-up and must
        // request the same delivery.
        h.recorder().setStreamPCMMode(c.stream);
        ASSERT_EQ(c.direct ? h.recorder().start() : h.recorder().warmUp(), std::nullopt);
        const auto calls = h.capture().calls();
        ASSERT_TRUE(calls.format);
        EXPECT_EQ(calls.format->delivery, c.delivery)
            << "stream " << c.stream << " direct " << c.direct;
        // Without --mic nothing is aligned: no cost for exact times.
        EXPECT_FALSE(calls.format->exactTimes);
        h.recorder().requestStop();
    }
}

// The recorder's own error shows its domain and code after the text; the service's error is shown
// as its description alone.
TEST(CaptureSetup, ErrorDescriptions) {
    EXPECT_EQ(kDenied.userDescription(),
              "Screen Recording permission denied (AudioRecorder error 2)");
    EXPECT_EQ(kService.userDescription(), kService.description);
}

}  // namespace
}  // namespace marrowfen
