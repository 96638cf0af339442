#include "descriptors/json_lines_writer.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "support/test_pipe.h"

namespace marrowfen {
namespace {

using namespace std::chrono_literals;
using Kind = JsonLineSink::Kind;
using testing::PipeReader;
using testing::PipeWatchdog;
using testing::TestPipe;

// One object of a sequence: "k3" is the fourth object, kept; "d3" droppable.
struct Step {
    Kind kind;
    int n;
};
std::string objectOf(const Step& s) {
    return std::string("{\"n\":") + std::to_string(s.n) +
           (s.kind == Kind::kept ? ",\"kind\":\"kept\"}" : ",\"kind\":\"level\"}");
}

struct StallCase {
    const char* name;
    JsonLinesWriter::Limits limits;
    std::vector<Step> written;  // while the reader stalls on a full pipe
    // What the reader gets once it reads: object n with the drops before it;
    // the last, {K, 99}, is written once the reader has caught up.
    std::vector<std::pair<Step, uint64_t>> delivered;
};

void PrintTo(const StallCase& c, std::ostream* os) {
    *os << c.name;
}

class JsonLinesWriterStall : public ::testing::TestWithParam<StallCase> {};

// A reader that stalls costs droppable objects past their bound, kept ones
// only past the generous one (the oldest first), and never a wait; each
// object that gets through counts the ones left out just before it.
TEST_P(JsonLinesWriterStall, DropsAreBoundedAndCountedInTheNextObject) {
    const StallCase& c = GetParam();
    TestPipe pipe;
    std::string expected(pipe.fill(), '#');
    auto writer = std::make_unique<JsonLinesWriter>(pipe.writeFd(), c.limits);
    uint64_t dropped = 0;
    {
        PipeWatchdog watchdog(pipe.readFd());
        for (const Step& s : c.written) writer->writeObject(objectOf(s), s.kind);
        EXPECT_FALSE(writer->drainFor(50ms)) << "nothing can reach a full pipe";
        EXPECT_FALSE(watchdog.disarm()) << "a call waited for the reader";
    }
    for (const auto& [step, before] : c.delivered) {
        expected += JsonLinesWriter::withDropped(objectOf(step), before) + "\n";
        dropped += before;
    }
    PipeReader reader(pipe.readFd());
    EXPECT_TRUE(writer->drainFor(20s));
    writer->writeObject(objectOf({Kind::kept, 99}), Kind::kept);
    EXPECT_TRUE(writer->drainFor(20s));
    EXPECT_EQ(writer->dropped(), dropped);
    writer.reset();
    pipe.closeWrite();
    EXPECT_EQ(reader.collect(), expected);
}

constexpr Kind K = Kind::kept;
constexpr Kind D = Kind::droppable;

INSTANTIATE_TEST_SUITE_P(
    Bounds, JsonLinesWriterStall,
    ::testing::Values(StallCase{"within_the_bounds",
                                {2, 10, 1 << 20},
                                {{D, 0}, {K, 1}, {D, 2}},
                                {{{D, 0}, 0}, {{K, 1}, 0}, {{D, 2}, 0}, {{K, 99}, 0}}},
                      // Levels past their bound are left out; the state event after them
                      // still gets in, and says how many went; the next one counts the
                      // level left out after it.
                      StallCase{"levels_past_their_bound",
                                {2, 10, 1 << 20},
                                {{D, 0}, {D, 1}, {D, 2}, {D, 3}, {K, 4}, {D, 5}},
                                {{{D, 0}, 0}, {{D, 1}, 0}, {{K, 4}, 2}, {{K, 99}, 1}}},
                      // Kept objects are not held to the droppable bound.
                      StallCase{"state_events_past_the_level_bound",
                                {1, 10, 1 << 20},
                                {{K, 0}, {K, 1}, {K, 2}, {K, 3}},
                                {{{K, 0}, 0}, {{K, 1}, 0}, {{K, 2}, 0}, {{K, 3}, 0}, {{K, 99}, 0}}},
                      // Past the line bound the oldest give way; the first survivor counts them.
                      StallCase{"state_events_past_the_line_bound",
                                {5, 3, 1 << 20},
                                {{K, 0}, {K, 1}, {K, 2}, {K, 3}, {K, 4}},
                                {{{K, 2}, 2}, {{K, 3}, 0}, {{K, 4}, 0}, {{K, 99}, 0}}},
                      // Counts carry on through objects that were themselves pushed out.
                      StallCase{"counts_carry_past_pushed_out_objects",
                                {1, 2, 1 << 20},
                                {{D, 0}, {D, 1}, {K, 2}, {K, 3}},
                                {{{K, 2}, 2}, {{K, 3}, 0}, {{K, 99}, 0}}},
                      StallCase{"past_the_byte_bound",
                                {5, 100, 60},
                                {{K, 0}, {K, 1}, {K, 2}},
                                {{{K, 1}, 1}, {{K, 2}, 0}, {{K, 99}, 0}}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(JsonLinesWriter, DroppedCountGoesBeforeTheClosingBrace) {
    EXPECT_EQ(JsonLinesWriter::withDropped("{\"event\":\"x\"}", 0), "{\"event\":\"x\"}");
    EXPECT_EQ(JsonLinesWriter::withDropped("{\"event\":\"x\"}", 3),
              "{\"event\":\"x\",\"dropped\":3}");
    EXPECT_EQ(JsonLinesWriter::withDropped("{}", 1), "{\"dropped\":1}");
}

// Lines longer than one atomic pipe write, many at once: each arrives whole
// and in order.
TEST(JsonLinesWriter, LongAndManyObjectsArriveWholeInOrder) {
    TestPipe pipe(false);
    PipeReader reader(pipe.readFd(), 50us);
    auto writer = std::make_unique<JsonLinesWriter>(pipe.writeFd());
    std::string expected;
    for (int i = 0; i < 400; ++i) {
        const std::string object =
            "{\"n\":" + std::to_string(i) + ",\"pad\":\"" + std::string(i * 23 % 7000, 'x') + "\"}";
        writer->writeObject(object, Kind::kept);
        expected += object + "\n";
    }
    EXPECT_TRUE(writer->drainFor(20s));
    EXPECT_EQ(writer->dropped(), 0u);
    writer.reset();
    pipe.closeWrite();
    EXPECT_EQ(reader.collect(), expected);
}

// The reader closed its end, full or not: nothing waits, nothing dies of
// SIGPIPE, later objects are no-ops and the writer joins at once.
TEST(JsonLinesWriter, ReaderGoneMakesLaterObjectsNoOps) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const bool full : {false, true}) {
        EXPECT_EXIT(
            {
                ::signal(SIGPIPE, SIG_DFL);
                TestPipe pipe;
                if (full) pipe.fill();
                JsonLinesWriter writer(pipe.writeFd());
                writer.writeObject("{\"n\":0}", Kind::kept);
                pipe.closeRead();
                for (int i = 1; i < 100; ++i) writer.writeObject("{\"n\":1}", Kind::kept);
                const bool drained = writer.drainFor(20s);
                std::_Exit(drained ? 0 : 3);
            },
            ::testing::ExitedWithCode(0), "")
            << "full " << full;
    }
}

}  // namespace
}  // namespace marrowfen
