/*
 * Pins down which playback streams an application capture takes: first how a single name is
 * matched against a stream, then how the include and exclude lists, the default output and the
 * recorder's own pid decide together.
 */
#include "capture/application_match.h"

#include <gtest/gtest.h>

namespace marrowfen {
namespace {

TEST(ApplicationMatch, PicksByNameBinaryOrPid) {
    const PlayingApplication call{"Meeting", "meet-bin", 4242};
    struct Case {
        const char* name;
        bool matches;
    };
    // "424" and "meet" are mere beginnings of the pid and the names, so they show that a match
    // must be whole.
    for (const Case c : {Case{"meeting", true}, Case{"MEET-BIN", true}, Case{"4242", true},
                         Case{"424", false}, Case{"meet", false}, Case{"", false}}) {
        EXPECT_EQ(applicationMatches(call, c.name), c.matches) << c.name;
    }
    // Digits name a pid only, never a binary that happens to be digits.
    EXPECT_FALSE(applicationMatches(PlayingApplication{"x", "123", 9}, "123"));
}

TEST(ApplicationMatch, WantsIncludedAnywhereOrTheDefaultOutputButExcluded) {
    Source include;
    include.kind = Source::Kind::applications;
    include.includedApps = {"alpha"};
    Source exclude = include;
    exclude.includedApps.clear();
    exclude.excludedApps = {"alpha"};
    const PlayingApplication alpha{"alpha", "alpha-bin", 10};
    const PlayingApplication beta{"beta", "beta-bin", 11};
    // The last argument is the recorder's pid: 1 belongs to neither stream, so the lists and the
    // output alone decide until the final two checks.
    EXPECT_TRUE(applicationWanted(include, alpha, false, 1));
    EXPECT_FALSE(applicationWanted(include, beta, true, 1));
    EXPECT_FALSE(applicationWanted(exclude, alpha, true, 1));
    EXPECT_TRUE(applicationWanted(exclude, beta, true, 1));
    EXPECT_FALSE(applicationWanted(exclude, beta, false, 1));
    // Never the recorder itself.
    EXPECT_FALSE(applicationWanted(include, alpha, true, 10));
    EXPECT_FALSE(applicationWanted(exclude, beta, true, 11));
}

}  // namespace
}  // namespace marrowfen
