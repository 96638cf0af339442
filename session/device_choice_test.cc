// --device and --mic-device against the scripted capture service: the
// source each capture is asked for, or the start's error for an id the
// listing does not hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "test_support.h"

namespace marrowfen {
namespace {

using testing::Harness;

// Each case runs warmUp on a recorder of its own, then compares the sources the scripted service
// was asked for, or the error. The refusals are those of checkOutputs, which looks both names up
// in the listing by exact comparison before a capture is opened.
TEST(DeviceChoice, NamedDevicesAreRecordedByNameOrTheStartFails) {
    struct Case {
        const char* name;
        std::string output;
        std::string input;
        std::vector<std::string> excluded;
        // Also picks the branch below: without a source, the case checks the failure alone and its
        // microphone field goes unread.
        std::optional<Source> source;  // none: the start fails
        std::optional<Source> microphone;
        std::string error;  // or, when it starts, the microphone's set-up line
    };
    // The defaults carry no device name, since namedDevice is filled in only when a name was given
    // and found in the listing.
    const Source defaultOutput{Source::Kind::systemOutput, 1};
    const Source defaultInput{Source::Kind::microphone, 8};
    // Excluding chime turns the kind into applications but leaves device 2 and its name as they
    // were: chooseSource sets the two independently.
    const std::vector<Case> cases{
        {"nothing named: the defaults",
         "",
         "",
         {},
         defaultOutput,
         defaultInput,
         "Microphone: Built-in Mic\n"},
        {"the other output",
         "speakers",
         "",
         {},
         Source{Source::Kind::systemOutput, 2, "speakers"},
         defaultInput,
         "Microphone: Built-in Mic\n"},
        {"the other input",
         "",
         "usb-headset",
         {},
         defaultOutput,
         Source{Source::Kind::microphone, 7, "usb-headset"},
         "Microphone: USB Headset\n"},
        {"an output without some applications",
         "speakers",
         "",
         {"chime"},
         Source{Source::Kind::applications, 2, "speakers", {}, {"chime"}},
         defaultInput,
         "Microphone: Built-in Mic\n"},
        {"an unknown output",
         "nosuch",
         "",
         {},
         std::nullopt,
         std::nullopt,
         "No output device has the id nosuch (--list-devices lists them)"},
        // Names are exact: an input is no output, a description no id.
        {"an input as the output",
         "usb-headset",
         "",
         {},
         std::nullopt,
         std::nullopt,
         "No output device has the id usb-headset (--list-devices lists them)"},
        {"a description as the output",
         "Speakers",
         "",
         {},
         std::nullopt,
         std::nullopt,
         "No output device has the id Speakers (--list-devices lists them)"},
        {"an output's monitor as the input",
         "",
         "built-in.monitor",
         {},
         std::nullopt,
         std::nullopt,
         "No input device has the id built-in.monitor (--list-devices lists them)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedCaptureService::Script script;
        script.outputs = {Device{1, "built-in", "Built-in"}, Device{2, "speakers", "Speakers"}};
        script.inputs = {Device{7, "usb-headset", "USB Headset"}, Device{8, "mic", "Built-in Mic"}};
        // Id 8 stands second among the inputs, so a set-up that took the first one instead of the
        // default would ask for 7 and fail here.
        script.defaultInput = 8;
        // With MicrophoneUse::none the input's name would not be looked at and no microphone
        // opened, so the input cases need a microphone in use.
        Harness h(script, "out.wav", 180, ResamplerChoice{.microphone = MicrophoneUse::ownChannel});
        h.recorder().setApplications({}, c.excluded);
        h.recorder().setDevices(c.output, c.input);
        const auto error = h.recorder().warmUp();
        const auto calls = h.capture().calls();
        if (!c.source) {
            ASSERT_TRUE(error.has_value());
            EXPECT_EQ(error->userDescription(), c.error);
            EXPECT_EQ(calls.capturesOpened, 0);
            EXPECT_FALSE(h.recorder().hasAudioFile());
            continue;
        }
        ASSERT_EQ(error, std::nullopt);
        EXPECT_EQ(calls.source, c.source);
        EXPECT_EQ(calls.microphoneSource, c.microphone);
        const auto lines = h.log().lines();
        // openMicrophone reports the description, not the id: usb-headset is logged as USB
        // Headset.
        EXPECT_NE(std::find(lines.begin(), lines.end(), c.error), lines.end());
        // The captures are open by now, so the run is asked to stop before its harness goes out of
        // scope.
        h.recorder().requestStop();
    }
}

}  // namespace
}  // namespace marrowfen
