// The device listing as JSON: its shape, the defaults, and text from the
// server that must come out as valid JSON whatever it holds.
#include "app/device_listing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <variant>

#include "capture/scripted/scripted_capture.h"

namespace marrowfen {
namespace {

// Compares the whole text, so spacing, line breaks and key order are part of what is held fixed
// here.
TEST(DeviceListingJson, OneObjectWithTheDefaultsMarked) {
    DeviceListing listing;
    // A Device is given as id, name, description. The JSON "id" shows the name, while the number
    // serves only to find the default: 9 marks hdmi.
    listing.devices.outputs = {Device{4, "speakers", "Speakers"}, Device{9, "hdmi", "HDMI"}};
    listing.devices.defaultOutput = 9;
    listing.devices.inputs = {Device{2, "mic", "Mic"}};
    // The server names a default that is no input (a monitor): none is.
    listing.devices.defaultInput = 5;
    // The first stream has a process, 4242. The second has pid 0 and empty names, which still
    // appear as empty strings.
    listing.applications = {PlayingStream{{"Firefox", "firefox", 4242}, "hdmi"},
                            PlayingStream{{"", "", 0}, "speakers"}};
    EXPECT_EQ(deviceListingJson(listing),
              "{\n"
              "  \"outputs\": [\n"
              "    {\"id\": \"speakers\", \"description\": \"Speakers\", \"default\": false},\n"
              "    {\"id\": \"hdmi\", \"description\": \"HDMI\", \"default\": true}\n"
              "  ],\n"
              "  \"inputs\": [\n"
              "    {\"id\": \"mic\", \"description\": \"Mic\", \"default\": false}\n"
              "  ],\n"
              "  \"applications\": [\n"
              "    {\"name\": \"Firefox\", \"binary\": \"firefox\", \"pid\": 4242, \"output\": "
              "\"hdmi\"},\n"
              // No process named: null, never pid 0.
              "    {\"name\": \"\", \"binary\": \"\", \"pid\": null, \"output\": \"speakers\"}\n"
              "  ]\n"
              "}\n");
    // Empty lists close on the same line, without the line break that follows a last entry.
    EXPECT_EQ(deviceListingJson(DeviceListing{}),
              "{\n  \"outputs\": [],\n  \"inputs\": [],\n  \"applications\": []\n}\n");
}

TEST(DeviceListingJson, ServerTextIsValidJsonWhateverItHolds) {
    const struct {
        const char* name;
        std::string text;
        std::string json;
    } cases[] = {
        {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
        {"control characters", std::string("l1\nl2\t\r\x01\x7f", 9),
         "\"l1\\u000al2\\u0009\\u000d\\u0001\\u007f\""},
        {"a NUL", std::string("a\0b", 3), "\"a\\u0000b\""},
        {"UTF-8 as it is", "Caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x8e\xa7",
         "\"Caf\xc3\xa9 \xe2\x80\xa8 \xf0\x9f\x8e\xa7\""},
        {"a stray byte",
         "a\xff"
         "b",
         "\"a\\ufffdb\""},
        {"a character cut short", "a\xc3", "\"a\\ufffd\""},
        {"a character cut short before ASCII",
         "\xe2\x80"
         "x",
         "\"\\ufffd\\ufffdx\""},
        {"an overlong slash", "\xc0\xaf", "\"\\ufffd\\ufffd\""},
        {"a surrogate", "\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeviceListing listing;
        listing.devices.outputs = {Device{1, c.text, "d"}};
        const std::string json = deviceListingJson(listing);
        // The comma after the closing quote makes the match cover the whole value; without it,
        // extra output after the expected text could go unnoticed at the start of the next key.
        const std::string expected = "{\"id\": " + c.json + ",";
        EXPECT_NE(json.find(expected), std::string::npos) << json;
    }
}

// The second case has the option where --out expects its value, and it still counts. The fourth
// has it in the place of the program's name, index 0, which is skipped. The rest show that
// prefixes, other letter case and an attached value do not match.
TEST(DevicesRequested, ExactlyTheOptionAnywhereAfterTheName) {
    EXPECT_TRUE(devicesRequested({"marrowfen-audio", "--list-devices"}));
    EXPECT_TRUE(devicesRequested({"marrowfen-audio", "--out", "--list-devices"}));
    EXPECT_TRUE(devicesRequested({"marrowfen-audio", "--device", "x", "--list-devices"}));
    EXPECT_FALSE(devicesRequested({"--list-devices"}));
    EXPECT_FALSE(devicesRequested({"marrowfen-audio", "--list-device"}));
    EXPECT_FALSE(devicesRequested({"marrowfen-audio", "--LIST-DEVICES"}));
    EXPECT_FALSE(devicesRequested({"marrowfen-audio", "--list-devices=1"}));
}

// What the service answers becomes the JSON, or the error; a service that
// never answers in time is an error too.
TEST(ListDevicesAsJson, TheServicesAnswerOrAnError) {
    using Script = ScriptedCaptureService::Script;
    // Three scripts, one for each way out of listDevicesAsJson: a listing, an error from the
    // service, and no answer within the limit.
    Script playing;
    playing.applications = {PlayingStream{{"call", "call-bin", 7}, "output-1"}};
    Script refused;
    refused.listingError = refused.serviceError;
    Script slow;
    // Must stay well above the 100 ms limit passed below, or the slow case would get its answer in
    // time.
    slow.answerDelay = std::chrono::milliseconds(300);
    const struct {
        const char* name;
        Script script;
        std::string found;  // in the JSON, or the error's text
        bool error;
    } cases[] = {
        {"a listing", playing, "{\"name\": \"call\", \"binary\": \"call-bin\", \"pid\": 7", false},
        {"refused", refused, "The capture service refused", true},
        {"too slow", slow, "The sound server did not answer for its devices; is it running?", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new service for each case, so no script's state reaches the next.
        ScriptedCaptureService service(c.script);
        const auto answer = listDevicesAsJson(service, std::chrono::milliseconds(100));
        // An error's text must match in full, while a listing is only searched for a fragment, as
        // its exact layout is tested above.
        if (c.error) {
            ASSERT_TRUE(std::holds_alternative<Error>(answer));
            EXPECT_EQ(std::get<Error>(answer).userDescription(), c.found);
        } else {
            ASSERT_TRUE(std::holds_alternative<std::string>(answer));
            EXPECT_NE(std::get<std::string>(answer).find(c.found), std::string::npos);
            // The key "id" belongs to devices only, so this finds the device entry and not the
            // application's "output", which holds the same name.
            EXPECT_NE(std::get<std::string>(answer).find("\"id\": \"output-1\""),
                      std::string::npos);
        }
    }
}

}  // namespace
}  // namespace marrowfen
