/*
 * Runs scanOptions on argument lists and compares the returned settings or error with expected
 * values, then checks absolutePath on one absolute and one relative path. The timeout and gain
 * tables are parameterized suites with one test per row, while the later tables are local arrays
 * walked by a loop inside a single test. The table tests put the program's name in front of a
 * row's arguments, so a row holds just what follows it. An option's value is itself scanned as an
 * option, which is why some rows expect one argument to have two effects.
 */
#include <gtest/gtest.h>

#include "app/options.h"

namespace marrowfen {
namespace {

// One row of the path, timeout and flag table. It has no error field and the test does not look at
// error, so the row "--timeout abc" states just that the timeout stays at 180.
struct ScanCase {
    std::vector<std::string> arguments;  // after the program's name
    std::string outputPath;
    int64_t timeout;
    bool warm;
    bool stream;
};

// GoogleTest finds this overload through the argument's namespace and uses it to show the
// parameter of a failing row. The quotes keep empty arguments and leading spaces visible:
// "--timeout" with " 5" prints as [ '--timeout' ' 5' ].
void PrintTo(const ScanCase& c, std::ostream* os) {
    *os << "[";
    for (const auto& a : c.arguments) *os << " '" << a << "'";
    *os << " ]";
}

// The plain TESTs below share this suite name without using the fixture. They do not clash,
// because the parameterized tests are registered under the prefix Table/.
class OptionScan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(OptionScan, GivesSettings) {
    const ScanCase& c = GetParam();
    std::vector<std::string> arguments{"marrowfen-audio"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const RunSettings s = scanOptions(arguments);
    EXPECT_EQ(s.outputPath, c.outputPath);
    EXPECT_EQ(s.timeoutSeconds, c.timeout);
    EXPECT_EQ(s.warm, c.warm);
    EXPECT_EQ(s.stream, c.stream);
}

// Repeats the default path of RunSettings as a literal, so a changed default fails these rows
// until both agree.
const std::string kDefault = "/tmp/marrowfen_audio.wav";

// A timeout that does not parse puts the default back, even after a good one: "30" then "x"
// expects 180. A last --timeout with nothing after it changes nothing, so the earlier 30 stays.
// The four longest numbers sit on the edges of int64_t: the two limits are accepted, and one step
// beyond either gives 180, not the nearest limit. In "--out --warm" the second argument becomes
// the path and also turns warm on.
INSTANTIATE_TEST_SUITE_P(
    Table, OptionScan,
    ::testing::Values(
        ScanCase{{}, kDefault, 180, false, false},
        ScanCase{{"--timeout", "30"}, kDefault, 30, false, false},
        ScanCase{{"--timeout", "+7"}, kDefault, 7, false, false},
        ScanCase{{"--timeout", "-5"}, kDefault, -5, false, false},
        ScanCase{{"--timeout", "0"}, kDefault, 0, false, false},
        ScanCase{{"--timeout", "abc"}, kDefault, 180, false, false},
        ScanCase{{"--timeout", ""}, kDefault, 180, false, false},
        ScanCase{{"--timeout", "12s"}, kDefault, 180, false, false},
        ScanCase{{"--timeout", " 5"}, kDefault, 180, false, false},
        ScanCase{{"--timeout", "1.5"}, kDefault, 180, false, false},
        ScanCase{{"--timeout", "+"}, kDefault, 180, false, false},
        ScanCase{{"--timeout", "-"}, kDefault, 180, false, false},
        ScanCase{{"--timeout", "+-3"}, kDefault, 180, false, false},
        ScanCase{{"--timeout", "9223372036854775807"}, kDefault, INT64_MAX, false, false},
        ScanCase{{"--timeout", "-9223372036854775808"}, kDefault, INT64_MIN, false, false},
        ScanCase{{"--timeout", "9223372036854775808"}, kDefault, 180, false, false},
        ScanCase{{"--timeout", "-9223372036854775809"}, kDefault, 180, false, false},
        ScanCase{{"--timeout", "\xd9\xa3"}, kDefault, 180, false, false},  // Arabic-Indic three
        ScanCase{{"--timeout", "30", "--timeout", "x"}, kDefault, 180, false, false},
        ScanCase{{"--timeout", "x", "--timeout", "30"}, kDefault, 30, false, false},
        ScanCase{{"--timeout"}, kDefault, 180, false, false},
        ScanCase{{"--timeout", "30", "--timeout"}, kDefault, 30, false, false},
        ScanCase{{"--out"}, kDefault, 180, false, false},
        ScanCase{{"--out", "a.wav", "--out", "b.wav"}, "b.wav", 180, false, false},
        ScanCase{{"--out", "--warm"}, "--warm", 180, true, false},
        ScanCase{{"--warm", "--stream-pcm"}, kDefault, 180, true, true},
        ScanCase{{"--stream-pcm"}, kDefault, 180, false, true},
        ScanCase{{"--OUT", "x"}, kDefault, 180, false, false},
        ScanCase{{"--out=x"}, kDefault, 180, false, false},
        ScanCase{{"-out", "x"}, kDefault, 180, false, false},
        ScanCase{{"--timeout", "--warm"}, kDefault, 180, true, false}));

struct GainCase {
    std::vector<std::string> arguments;  // after the program's name
    std::optional<float> gain;           // none: the run ends with the error
};

void PrintTo(const GainCase& c, std::ostream* os) {
    // Borrows the other printer, which reads the arguments alone; the remaining fields are
    // fillers.
    PrintTo(ScanCase{c.arguments, "", 0, false, false}, os);
}

class GainScan : public ::testing::TestWithParam<GainCase> {};

TEST_P(GainScan, GivesGainOrError) {
    const GainCase& c = GetParam();
    std::vector<std::string> arguments{"marrowfen-audio"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const RunSettings s = scanOptions(arguments);
    // A row without a gain expects the error and leaves s.gain unchecked.
    if (c.gain) {
        EXPECT_FALSE(s.error.has_value());
        // Exact comparison works here because the expected gains, such as 0.25 and 7.5, have exact
        // binary float values.
        EXPECT_EQ(s.gain, *c.gain);
    } else {
        EXPECT_EQ(s.error, std::optional<std::string>(kGainError));
    }
}

// Unlike a bad timeout, a bad gain ends the run, and a later good one does not clear it: "x" then
// "2" still expects the error, while "2" then "3" gives 3. The two built strings are 1e40, above
// the largest float of about 3.4e38, and 1e-51, below the smallest positive one of about 1.4e-45.
// The row without arguments fixes the default gain at 5.
INSTANTIATE_TEST_SUITE_P(
    Table, GainScan,
    ::testing::Values(
        GainCase{{}, 5.0f}, GainCase{{"--gain", "1"}, 1.0f}, GainCase{{"--gain", "5"}, 5.0f},
        GainCase{{"--gain", "0.5"}, 0.5f}, GainCase{{"--gain", ".25"}, 0.25f},
        GainCase{{"--gain", "2."}, 2.0f}, GainCase{{"--gain", "007.50"}, 7.5f},
        GainCase{{"--gain", "2", "--gain", "3"}, 3.0f}, GainCase{{"--gain", "0"}, std::nullopt},
        GainCase{{"--gain", "0.000"}, std::nullopt}, GainCase{{"--gain", "-1"}, std::nullopt},
        GainCase{{"--gain", "+1"}, std::nullopt}, GainCase{{"--gain", ""}, std::nullopt},
        GainCase{{"--gain", "."}, std::nullopt},
        GainCase{{"--gain", "1,5"}, std::nullopt},  // a comma locale's point
        GainCase{{"--gain", "1.5.2"}, std::nullopt}, GainCase{{"--gain", " 1"}, std::nullopt},
        GainCase{{"--gain", "1 "}, std::nullopt}, GainCase{{"--gain", "1e3"}, std::nullopt},
        GainCase{{"--gain", "0x10"}, std::nullopt}, GainCase{{"--gain", "inf"}, std::nullopt},
        GainCase{{"--gain", "nan"}, std::nullopt}, GainCase{{"--gain", "x5"}, std::nullopt},
        GainCase{{"--gain", "\xd9\xa3"}, std::nullopt},  // Arabic-Indic three
        // Beyond a float's range either way.
        GainCase{{"--gain", "1" + std::string(40, '0')}, std::nullopt},
        GainCase{{"--gain", "0." + std::string(50, '0') + "1"}, std::nullopt},
        GainCase{{"--gain"}, std::nullopt}, GainCase{{"--gain", "--hq"}, std::nullopt},
        GainCase{{"--gain", "x", "--gain", "2"}, std::nullopt}));

TEST(OptionScan, HqIsAFlag) {
    EXPECT_FALSE(scanOptions({"marrowfen-audio"}).hq);
    EXPECT_TRUE(scanOptions({"marrowfen-audio", "--out", "x.wav", "--hq"}).hq);
    EXPECT_TRUE(scanOptions({"marrowfen-audio", "--out", "--hq"}).hq);  // a value is scanned too
}

TEST(OptionScan, MicAndMix) {
    struct Case {
        std::vector<std::string> arguments;
        bool mic;
        bool mix;
        std::optional<std::string> error;
    };
    // The error rows also state the flags: "--mix" alone is expected to leave mix true beside its
    // error, so a conflict is reported without undoing what was scanned. Options are
    // case-sensitive, so "--MIC" is ignored and its row ends like "--mix" alone.
    const Case cases[] = {
        {{}, false, false, std::nullopt},
        {{"--mic"}, true, false, std::nullopt},
        {{"--mix", "--mic"}, true, true, std::nullopt},
        {{"--out", "--mic", "--mix"}, true, true, std::nullopt},  // a value is scanned too
        {{"--mix"}, false, true, std::string(kMixError)},
        {{"--MIC", "--mix"}, false, true, std::string(kMixError)},
        // The gain's error is the one said.
        {{"--mix", "--gain", "0"}, false, true, std::string(kGainError)},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments{"marrowfen-audio"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const RunSettings s = scanOptions(arguments);
        // All rows share one test, so the trace is what tells which row a failure below belongs
        // to.
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        EXPECT_EQ(s.mic, c.mic);
        EXPECT_EQ(s.mix, c.mix);
        EXPECT_EQ(s.error, c.error);
    }
}

TEST(OptionScan, EchoCancel) {
    struct Case {
        std::vector<std::string> arguments;
        bool echoCancel;
        std::optional<std::string> error;
    };
    // Several rows break two rules at once and so fix which error comes first. A bad gain goes
    // before the missing microphone, and the error for --mix goes before the one for
    // --echo-cancel. With --app but no --mic, the missing microphone is reported, and the conflict
    // with applications shows up once --mic is given.
    const Case cases[] = {
        {{"--mic"}, false, std::nullopt},
        {{"--echo-cancel", "--mic"}, true, std::nullopt},
        {{"--mic", "--mix", "--echo-cancel"}, true, std::nullopt},
        {{"--echo-cancel"}, true, std::string(kEchoCancelError)},
        {{"--echo-cancel", "--app", "alpha"}, true, std::string(kEchoCancelError)},
        {{"--mic", "--echo-cancel", "--app", "alpha"}, true, std::string(kEchoCancelAppsError)},
        {{"--mic", "--echo-cancel", "--exclude-app", "beta"},
         true,
         std::string(kEchoCancelAppsError)},
        // The first error found is the one said.
        {{"--echo-cancel", "--mix"}, true, std::string(kMixError)},
        {{"--echo-cancel", "--gain", "0"}, true, std::string(kGainError)},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments{"marrowfen-audio"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const RunSettings s = scanOptions(arguments);
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        EXPECT_EQ(s.echoCancel, c.echoCancel);
        EXPECT_EQ(s.error, c.error);
    }
}

// The option stands at index 0, where the program's name belongs, and still counts.
// informationRequested differs: it starts at index 1.
TEST(OptionScan, ProgramNameIsScannedToo) {
    EXPECT_TRUE(scanOptions({"--warm"}).warm);
}

TEST(AbsolutePath, ResolvesAgainstWorkingDirectory) {
    EXPECT_EQ(absolutePath("/x/y.wav"), "/x/y.wav");
    const std::string resolved = absolutePath("y.wav");
    // Stops the test on an empty result, since front() on an empty string is undefined. The
    // directory part depends on where the test runs, so just the leading slash and the ending are
    // compared.
    ASSERT_FALSE(resolved.empty());
    EXPECT_EQ(resolved.front(), '/');
    EXPECT_TRUE(resolved.ends_with("/y.wav"));
}

}  // namespace
}  // namespace marrowfen

namespace marrowfen {
namespace {

// --app and --exclude-app: every name kept in order, or the run's error.
TEST(AppScan, KeepsNamesOrGivesTheError) {
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::string> apps;
        std::vector<std::string> excluded;
        std::optional<std::string> error;
    };
    // Names stay text, even one made of digits such as "1234". The last row expects "Alpha" and
    // "alpha" to count as the same application despite their case, with the message using the
    // spelling given to --app.
    const std::vector<Case> cases{
        {{}, {}, {}, std::nullopt},
        {{"--app", "alpha", "--app", "1234"}, {"alpha", "1234"}, {}, std::nullopt},
        {{"--exclude-app", "Chime", "--app", "call"}, {"call"}, {"Chime"}, std::nullopt},
        {{"--app"}, {}, {}, std::string(kAppError)},
        {{"--app", ""}, {}, {}, std::string(kAppError)},
        {{"--exclude-app"}, {}, {}, std::string(kExcludeAppError)},
        {{"--exclude-app", ""}, {}, {}, std::string(kExcludeAppError)},
        {{"--app", "Alpha", "--exclude-app", "alpha"},
         {"Alpha"},
         {"alpha"},
         std::string("--app and --exclude-app both name Alpha")},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments{"marrowfen-audio"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const RunSettings s = scanOptions(arguments);
        EXPECT_EQ(s.error, c.error) << ::testing::PrintToString(c.arguments);
        // Tests the expected error, not the returned one, so a row that should succeed has its
        // lists compared even if scanOptions failed. The lists written in error rows are not
        // compared.
        if (!c.error) {
            EXPECT_EQ(s.apps, c.apps);
            EXPECT_EQ(s.excludedApps, c.excluded);
        }
    }
}

}  // namespace
}  // namespace marrowfen

namespace marrowfen {
namespace {

// --device and --mic-device: the ids kept (the last wins), --mic-device
// turning the microphone on, or the run's error.
TEST(DeviceScan, KeepsIdsOrGivesTheError) {
    struct Case {
        std::vector<std::string> arguments;
        std::string device;
        std::string micDevice;
        bool mic;
        std::optional<std::string> error;
    };
    // "--mic-device m --mix" passes without --mic, because the device id already turns the
    // microphone on; with a missing or empty id, mic stays false. "--app call --device out" keeps
    // the id "out" beside the error. The last row holds three unknown arguments: option names are
    // case-sensitive, and a value joined with "=" is not split off.
    const std::vector<Case> cases{
        {{}, "", "", false, std::nullopt},
        {{"--device", "a", "--device", "b"}, "b", "", false, std::nullopt},
        {{"--mic-device", "mic.2"}, "", "mic.2", true, std::nullopt},
        {{"--mic-device", "m", "--mix"}, "", "m", true, std::nullopt},
        // A value is scanned too: an id that reads like an option is an id
        // (one that does not exist fails at the start) and that option.
        {{"--device", "--warm"}, "--warm", "", false, std::nullopt},
        {{"--device", "--mic"}, "--mic", "", true, std::nullopt},
        {{"--device", "out", "--exclude-app", "chime"}, "out", "", false, std::nullopt},
        {{"--device"}, "", "", false, std::string(kDeviceError)},
        {{"--device", ""}, "", "", false, std::string(kDeviceError)},
        {{"--mic-device"}, "", "", false, std::string(kMicDeviceError)},
        {{"--mic-device", ""}, "", "", false, std::string(kMicDeviceError)},
        {{"--app", "call", "--device", "out"}, "out", "", false, std::string(kDeviceWithAppError)},
        // The value's own error is the one said.
        {{"--app", "call", "--device"}, "", "", false, std::string(kDeviceError)},
        {{"--DEVICE", "x", "--device=x", "--mic-device=y"}, "", "", false, std::nullopt},
    };
    for (const Case& c : cases) {
        std::vector<std::string> arguments{"marrowfen-audio"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const RunSettings s = scanOptions(arguments);
        SCOPED_TRACE(::testing::PrintToString(c.arguments));
        // Error rows are compared in full here, unlike in the application table, so they also fix
        // what the settings hold after a failure.
        EXPECT_EQ(s.error, c.error);
        EXPECT_EQ(s.device, c.device);
        EXPECT_EQ(s.micDevice, c.micDevice);
        EXPECT_EQ(s.mic, c.mic);
    }
}

}  // namespace
}  // namespace marrowfen
