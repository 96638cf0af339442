/*
 * Runs a table of paths through outputFormatFor, covering letter case, both Opus endings and the
 * fall back to WAV.
 */
#include "sink/output_format.h"

#include <gtest/gtest.h>

namespace marrowfen {
namespace {

TEST(OutputFormat, ChosenByTheEndOfTheName) {
    // The near misses matter most: a trailing slash, a missing dot, an inner ".flac" and a path
    // shorter than the suffix.
    const struct {
        const char* path;
        OutputFormat format;
    } cases[] = {
        {"/tmp/meeting.flac", OutputFormat::flac},
        {"MEETING.FLAC", OutputFormat::flac},
        {"a.b/meeting.Flac", OutputFormat::flac},
        {"meeting.opus", OutputFormat::opus},
        {"meeting.OGG", OutputFormat::opus},
        {"meeting.wav", OutputFormat::wav},
        {"meeting", OutputFormat::wav},
        {"meeting.flac.wav", OutputFormat::wav},
        {"meeting.flac/", OutputFormat::wav},
        {"meetingflac", OutputFormat::wav},
        {"meeting.oga", OutputFormat::wav},
        {"", OutputFormat::wav},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(outputFormatFor(c.path), c.format) << c.path;
    }
}

}  // namespace
}  // namespace marrowfen
