// What a playback stream's properties make of its application: a process id
// only where the player gives a plain positive number.
#include "capture/pulse/device_list.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace marrowfen {
namespace {

TEST(ApplicationOf, TakesAPidOnlyWhenThePlayerGivesOne) {
    const struct {
        const char* name;
        std::optional<std::string> pid;
        int64_t expected;
    } cases[] = {
        {"a pid", "4242", 4242},
        // PipeWire's own clients name none: no pid, never process 0.
        {"none", std::nullopt, 0},
        {"empty", "", 0},
        {"negative", "-5", 0},
        {"trailing text", "12abc", 0},
        {"beyond any pid", "99999999999999999999", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pa_proplist* properties = pa_proplist_new();
        pa_proplist_sets(properties, PA_PROP_APPLICATION_NAME, "Call");
        pa_proplist_sets(properties, PA_PROP_APPLICATION_PROCESS_BINARY, "call-bin");
        if (c.pid) pa_proplist_sets(properties, PA_PROP_APPLICATION_PROCESS_ID, c.pid->c_str());
        const PlayingApplication application = applicationOf(properties);
        pa_proplist_free(properties);
        EXPECT_EQ(application.name, "Call");
        EXPECT_EQ(application.binary, "call-bin");
        EXPECT_EQ(application.pid, c.expected);
    }
    EXPECT_EQ(applicationOf(nullptr).pid, 0);
}

}  // namespace
}  // namespace marrowfen
