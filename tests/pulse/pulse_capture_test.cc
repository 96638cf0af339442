// The capture backend against a real, private sound server: each test starts
// its own with scripts/pulse-server.sh in a fresh directory and stops it
// afterwards. The process makes itself a subreaper so that the server, once
// orphaned by the script, is reaped here and nothing is left behind.

#include "capture/pulse/pulse_capture.h"
#include "capture/pulse/pulse_capture_stream.h"
#include "capture/pulse/pulse_connection.h"

#include <gtest/gtest.h>
#include <pulse/pulseaudio.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace marrowfen {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Default bound for the waits below. The condition variables wake as soon as the predicate holds,
// so a long bound costs time just when a test is about to fail; tests that check speed compare
// time points or pass a tighter bound of their own.
constexpr auto kAnswerWait = 5s;
// The script paths are strings built at start-up, and kServers further down copies them. Objects
// of one source file are initialised from top to bottom, so these must stay above whatever uses
// them in its own initialiser.
const std::string kScript = std::string(MARROWFEN_SOURCE_DIR) + "/scripts/pulse-server.sh";
const std::string kPipeWireScript =
    std::string(MARROWFEN_SOURCE_DIR) + "/scripts/pipewire-server.sh";
// Must be the name of the sink that the start scripts load: the listing cases expect it,
// playConstant plays on it by default, and the module lookups grep for it.
constexpr const char* kNullSink = "marrowfen_null";
// Like the server's own sink: a sink with rewinds renders in 2 s blocks.
constexpr const char* kLoadSecondSink =
    "load-module module-null-sink sink_name=second format=float32le rate=48000 channels=2 "
    "norewinds=1 sink_properties=device.description=Second";

// A file that is missing or unreadable comes back as an empty string, which readPid turns into pid
// 0.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Stdout and stderr of a shell command.
std::string shell(const std::string& command) {
    // If popen fails the result is empty. The exit status from pclose is dropped, so a caller that
    // needs it has the command print it, as playConstant does with "echo status=$?".
    std::string out;
    if (FILE* pipe = popen((command + " 2>&1").c_str(), "r")) {
        char buf[512];
        while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
        pclose(pipe);
    }
    return out;
}

// Sets variables for the test's duration and puts back what was there.
class ScopedEnv {
  public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        // An empty optional means the variable did not exist, so it is unset again; a variable
        // that existed with an empty value gets that empty value back.
        for (const auto& [name, old] : saved_) {
            if (old) {
                setenv(name.c_str(), old->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
    }
    void set(const std::string& name, const std::string& value) {
        // Just the first set() of a name saves the old value. With A=1 outside, set(A, 2) and then
        // set(A, 3) keeps 1 as the value to restore; saving again would put back 2.
        if (!saved_.count(name)) {
            const char* old = getenv(name.c_str());
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        setenv(name.c_str(), value.c_str(), 1);
    }

  private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// Waits for an orphan this process adopted; kills it if it does not go.
void reap(pid_t pid) {
    // Zero and negative pids address whole process groups in kill() and waitpid(), so letting a 0
    // from readPid through would end with SIGKILL sent to the test's own group.
    if (pid <= 0) return;
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
        // WNOHANG makes this a poll: 0 means the process still runs, its pid means it has just
        // been reaped, and ECHILD means it is no child of ours, or no longer one, so there is
        // nothing to wait for.
        const pid_t r = waitpid(pid, nullptr, WNOHANG);
        if (r == pid || (r < 0 && errno == ECHILD)) return;
        std::this_thread::sleep_for(10ms);
    }
    // Out of patience after 5 s. SIGKILL cannot be caught or ignored, so the wait that follows may
    // block without a deadline.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

pid_t readPid(const std::string& path) {
    // No file, or an empty one, gives 0, the value that reap() and stop() take to mean "no such
    // process". stol stops at the first character that is no digit, so a trailing newline does no
    // harm.
    const std::string text = readFile(path);
    return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
}

// A private server in a fresh directory, its variables set for this process.
class PrivateServer {
  public:
    // The constructor cannot report failure, so it returns early and leaves started_ false;
    // callers must check started() before using the server. Whatever was set up until then
    // (directory, pids) is recorded, so the destructor can undo a start that got halfway.
    explicit PrivateServer(std::string script = kScript) : script_(std::move(script)) {
        // A function-local static, so prctl runs once per process. It must come before the script
        // does: an orphan goes to whoever is subreaper when its parent exits, and without this
        // reap() would find no child to wait for.
        static const bool subreaper = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
        (void)subreaper;
        // mkdtemp replaces the six X in place, hence a writable array and not a string literal. On
        // failure dir_ stays empty, which makes stop() do nothing and startLog() say "no dir".
        char dir[] = "/tmp/marrowfen-pulse-XXXXXX";
        if (mkdtemp(dir) == nullptr) return;
        dir_ = dir;
        const int status = std::system(("sh " + script_ + " start " + dir_ + " " +
                                        std::to_string(getpid()) + " >" + dir_ + "/start.out 2>&1")
                                           .c_str());
        // Read before the status is looked at: a script that failed late may have left processes
        // running, and stop() needs their pids.
        pid_ = readPid(dir_ + "/pid");
        watcher_ = readPid(dir_ + "/watcher.pid");
        if (status != 0) return;
        std::istringstream lines(readFile(dir_ + "/env"));
        for (std::string line; std::getline(lines, line);) {
            // Takes lines of the form "export NAME=value". For "export PULSE_SERVER=x" the '=' is
            // at 19, so the name is the 12 characters from 7 on and the value starts at 20. The
            // value is taken as it stands, with no shell unquoting.
            const auto eq = line.find('=');
            if (line.rfind("export ", 0) != 0 || eq == std::string::npos) continue;
            env_.set(line.substr(7, eq - 7), line.substr(eq + 1));
        }
        started_ = true;
    }
    ~PrivateServer() {
        // The stop script runs while the server's variables are still set, because env_ is a
        // member and restores them after this body. The directory goes last, since the script is
        // given its path.
        stop();
        std::error_code ignored;
        if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
    }
    PrivateServer(const PrivateServer&) = delete;
    PrivateServer& operator=(const PrivateServer&) = delete;

    bool started() const { return started_; }
    std::string startLog() const { return dir_.empty() ? "no dir" : readFile(dir_ + "/start.out"); }
    pid_t pid() const { return pid_; }
    const std::string& dir() const { return dir_; }
    void stop() {
        if (dir_.empty()) return;
        // A stopped process acts on no ordinary signal until it is continued, so the script would
        // otherwise wait on a server that cannot exit. The teardown test leaves it in that state.
        if (pid_ > 0) kill(pid_, SIGCONT);  // a test may have paused it
        // The script waits for every process it started; whatever it says,
        // the reaping below is what the tests rely on.
        [[maybe_unused]] const int stopped =
            std::system(("sh " + script_ + " stop " + dir_ + " >/dev/null 2>&1").c_str());
        reap(pid_);
        reap(watcher_);
        // Zeroed so that a second stop(), such as the destructor's after an explicit one, has no
        // old pid to signal or reap.
        pid_ = watcher_ = 0;
    }
    // Kills the server outright, then starts it again on the same socket.
    void kill9() {
        [[maybe_unused]] const int killed =
            std::system(("sh " + script_ + " kill " + dir_ + " >/dev/null 2>&1").c_str());
        // The killed server stays a zombie until its parent collects it, and that parent may be
        // this process.
        reap(pid_);
    }
    bool restart() {
        const int status =
            std::system(("sh " + script_ + " restart " + dir_ + " >/dev/null 2>&1").c_str());
        // The restarted server is a new process, so the pid is read again; stop() must signal and
        // reap this one. The environment is not read again, as the socket is the same.
        pid_ = readPid(dir_ + "/pid");
        return status == 0;
    }
    // The arguments go through a shell, so callers may use $(...), pipes and "&&" in them;
    // loadInput and unloadInput chain a second pactl that way. The command finds this server
    // through the variables that the constructor set.
    std::string pactl(const std::string& args) const { return shell("pactl " + args); }
    // Index of each sink by name.
    std::map<std::string, uint32_t> sinks() const { return indices("sinks"); }
    std::map<std::string, uint32_t> sources() const { return indices("sources"); }
    std::map<std::string, uint32_t> indices(const std::string& kind) const {
        std::map<std::string, uint32_t> byName;
        // Each line of "pactl list short" starts with the index and then the name. Lines that do
        // not parse that way are skipped, so a pactl that fails gives an empty map and not an
        // error.
        std::istringstream lines(pactl("list short " + kind));
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            uint32_t index = 0;
            std::string name;
            if (fields >> index >> name) byName[name] = index;
        }
        return byName;
    }

  private:
    const std::string script_;
    // Declared before the other changing members, and restored after the destructor's body has
    // run, so each pactl and script call made during the server's life sees its variables.
    ScopedEnv env_;
    std::string dir_;
    pid_t pid_ = 0;
    pid_t watcher_ = 0;
    bool started_ = false;
};

// Every answer a handler received, and the threads it came on.
template <typename T>
class Answers {
  public:
    static std::shared_ptr<Answers> make() { return std::make_shared<Answers>(); }
    // The handler holds a reference to the Answers object through self. An answer that comes after
    // a wait has timed out, when the test has let go of its own pointer, still lands in live
    // memory.
    std::function<void(T)> handler(const std::shared_ptr<Answers>& self) {
        return [self](T value) {
            std::lock_guard lock(self->mutex_);
            self->values_.push_back(std::move(value));
            self->threads_.push_back(std::this_thread::get_id());
            self->at_ = Clock::now();
            // Notified with the lock held, after value, thread and time are all stored, so a woken
            // waiter sees the three together.
            self->cv_.notify_all();
        };
    }
    bool wait(std::chrono::milliseconds timeout = kAnswerWait) {
        std::unique_lock lock(mutex_);
        // The predicate is checked before sleeping, so an answer that came before the call is not
        // missed. It looks for at least one answer; that there is no second one is checked with
        // count() after a pause.
        return cv_.wait_for(lock, timeout, [&] { return !values_.empty(); });
    }
    size_t count() {
        std::lock_guard lock(mutex_);
        return values_.size();
    }
    T first() {
        std::lock_guard lock(mutex_);
        // Throws when nothing has come, so wait() must have returned true first. The value is a
        // copy, since the vector may grow on another thread.
        return values_.at(0);
    }
    std::thread::id firstThread() {
        std::lock_guard lock(mutex_);
        return threads_.at(0);
    }
    Clock::time_point firstAt() {
        std::lock_guard lock(mutex_);
        return at_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<T> values_;
    std::vector<std::thread::id> threads_;
    Clock::time_point at_;
};

using ListingAnswers = Answers<std::variant<SourceListing, Error>>;
using DoneAnswers = Answers<std::optional<Error>>;

// One well-formed block as the collector saw it. The time is taken when the block is stored, after
// any delay set on the collector, and secondsBehindWallTime relies on it.
struct Received {
    std::vector<float> left, right;
    Clock::time_point at;
};

// Keeps every block, and counts those that came wrong.
class Collector final : public BlockReceiver {
  public:
    // The queue must be the one later passed to deliverTo, because each block is checked against
    // it for having been delivered there.
    explicit Collector(std::shared_ptr<SerialQueue> queue) : queue_(std::move(queue)) {}

    // Blocks of any length up to this are well formed (immediate delivery);
    // by default only whole blocks are.
    void acceptAnyLengthUpTo(uint32_t frames) { anyLengthUpTo_.store(frames); }

    // A slow consumer lets blocks pile up on its queue.
    void setDelay(std::chrono::milliseconds delay) { delayMs_.store(delay.count()); }

    void captureDidDeliver(CaptureStream&, const AudioBlock& block) override {
        // Sleeps before taking the lock, so a slow consumer holds up its queue but not the test
        // thread asking for counts.
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs_.load()));
        std::lock_guard lock(mutex_);
        if (!queue_->isCurrent()) ++misdelivered_;
        const uint32_t frames = block.frames;
        const uint32_t anyUpTo = anyLengthUpTo_.load();
        // Zero stands for "whole blocks only", which means exactly 1024 frames. With a limit set,
        // any length from 1 to the limit passes; an empty block never does.
        const bool rightLength = anyUpTo == 0 ? frames == 1024 : frames >= 1 && frames <= anyUpTo;
        const bool wellFormed = rightLength && block.sampleRate == 48000.0 &&
                                block.channels.size() == 2 && block.channels[0].size() == frames &&
                                block.channels[1].size() == frames;
        // A malformed block is counted but not stored, so waitForBlocks, count and batchEnds see
        // just the good ones. A test that relies on those numbers should also check that
        // malformed() is 0.
        if (!wellFormed) {
            ++malformed_;
            return;
        }
        blocks_.push_back(Received{block.channels[0], block.channels[1], Clock::now()});
        cv_.notify_all();
    }

    void captureDidEndBatch(CaptureStream&) override {
        std::lock_guard lock(mutex_);
        // Stores a running total, not a size: batches of 4 and then 6 blocks give 4 and 10. The
        // size of a batch is the difference from the entry before it.
        batchEnds_.push_back(blocks_.size());
    }
    // The number of blocks received when each batch ended.
    std::vector<size_t> batchEnds() {
        std::lock_guard lock(mutex_);
        return batchEnds_;
    }

    bool waitForBlocks(size_t n, std::chrono::milliseconds timeout = kAnswerWait) {
        std::unique_lock lock(mutex_);
        // Counts from the collector's creation, not from this call, so to wait for new blocks add
        // the count held beforehand, as StartsAgainAfterAStop does.
        return cv_.wait_for(lock, timeout, [&] { return blocks_.size() >= n; });
    }
    size_t count() {
        std::lock_guard lock(mutex_);
        return blocks_.size();
    }
    std::vector<Received> blocks() {
        std::lock_guard lock(mutex_);
        return blocks_;
    }
    int misdelivered() {
        std::lock_guard lock(mutex_);
        return misdelivered_;
    }
    int malformed() {
        std::lock_guard lock(mutex_);
        return malformed_;
    }

  private:
    const std::shared_ptr<SerialQueue> queue_;
    std::atomic<int64_t> delayMs_{0};
    std::atomic<uint32_t> anyLengthUpTo_{0};
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Received> blocks_;
    std::vector<size_t> batchEnds_;
    int misdelivered_ = 0;
    int malformed_ = 0;
};

class DelegateProbe final : public CaptureEvents {
  public:
    void captureDidStop(CaptureStream&, const Error& error) override {
        std::lock_guard lock(mutex_);
        errors_.push_back(error);
        history_.push_back({"stopped", Clock::now()});
        cv_.notify_all();
    }
    bool wait(std::chrono::milliseconds timeout = kAnswerWait) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return !errors_.empty(); });
    }
    std::vector<Error> errors() {
        std::lock_guard lock(mutex_);
        return errors_;
    }

    // Moves and resumptions, in order: "moved:<description>", "resumed".
    void captureDidMove(CaptureStream&, const std::string& description) override {
        event("moved:" + description);
    }
    void captureDidResume(CaptureStream&) override { event("resumed"); }
    void captureDidLoseAudio(CaptureStream&, double seconds) override {
        {
            std::lock_guard lock(mutex_);
            lostSeconds_ += seconds;
        }
        event("lost");
    }
    // An application capture's news: "added:<name>", "removed:<name>",
    // "none:<name>".
    void captureDidAddApplication(CaptureStream&, const PlayingApplication& app) override {
        event("added:" + app.name);
    }
    void captureDidRemoveApplication(CaptureStream&, const PlayingApplication& app) override {
        event("removed:" + app.name);
    }
    void captureFoundNoApplication(CaptureStream&, const std::string& name) override {
        event("none:" + name);
    }
    double lostSeconds() {
        std::lock_guard lock(mutex_);
        return lostSeconds_;
    }
    bool waitForEvents(size_t n, std::chrono::milliseconds timeout = kAnswerWait) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return events_.size() >= n; });
    }
    std::vector<std::string> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Stops and events together, in order, each with when it came.
    struct Told {
        std::string what;  // "stopped", or as in events()
        Clock::time_point at;
    };
    std::vector<Told> history() {
        std::lock_guard lock(mutex_);
        return history_;
    }

  private:
    void event(std::string what) {
        std::lock_guard lock(mutex_);
        history_.push_back({what, Clock::now()});
        events_.push_back(std::move(what));
        cv_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Error> errors_;
    std::vector<std::string> events_;
    std::vector<Told> history_;
    double lostSeconds_ = 0;
};

// One capture, torn down stream first.
struct Session {
    // Members are destroyed in reverse order, so the stream goes first, then the service, and the
    // delegate, collector and queue they call into go last. A new member belongs above or below
    // the others according to what still needs it during teardown.
    std::shared_ptr<SerialQueue> queue = std::make_shared<SerialQueue>("audio.test");
    std::shared_ptr<Collector> collector = std::make_shared<Collector>(queue);
    std::shared_ptr<DelegateProbe> delegate = std::make_shared<DelegateProbe>();
    std::unique_ptr<PulseCaptureService> service = std::make_unique<PulseCaptureService>();
    std::shared_ptr<CaptureStream> stream;
};

std::variant<SourceListing, Error> fetchListing(PulseCaptureService& service) {
    auto answers = ListingAnswers::make();
    service.listSources(answers->handler(answers));
    if (!answers->wait()) return Error{"test", 0, "no listing answer"};
    return answers->first();
}

std::vector<uint32_t> idsOf(const std::vector<Device>& devices) {
    std::vector<uint32_t> ids;
    for (const Device& d : devices) ids.push_back(d.id);
    return ids;
}

// The default output of a listing, else none.
std::optional<uint32_t> defaultOutputOf(const std::variant<SourceListing, Error>& answer) {
    const auto* listing = std::get_if<SourceListing>(&answer);
    return listing != nullptr ? listing->defaultOutput : std::nullopt;
}

std::string describe(const std::optional<Error>& error) {
    return error ? error->domain + " " + std::to_string(error->code) + ": " + error->description
                 : "no error";
}

// Opens a capture of source, registers the collector and starts it; the
// start must succeed. answeredAt, when given, gets when it answered.
void openAndStart(Session& s, const Source& source, const CaptureFormat& format = {},
                  Clock::time_point* answeredAt = nullptr) {
    s.stream = s.service->openCapture(source, format, s.delegate);
    ASSERT_EQ(s.stream->deliverTo(s.collector, s.queue), std::nullopt);
    auto started = DoneAnswers::make();
    s.stream->startCapture(started->handler(started));
    ASSERT_TRUE(started->wait());
    ASSERT_EQ(started->first(), std::nullopt) << describe(started->first());
    if (answeredAt != nullptr) *answeredAt = started->firstAt();
}

// Gives each test a private server, started before the body and stopped after it, together with
// the usual way to start a capture. Derived fixtures choose the server by overriding script().
class PulseCaptureTest : public testing::Test {
  protected:
    // The server script: PulseAudio unless a test says otherwise.
    virtual std::string script() const { return kScript; }
    void SetUp() override {
        server_ = std::make_unique<PrivateServer>(script());
        // A fatal failure here skips the test body, while TearDown still runs and removes what was
        // started.
        ASSERT_TRUE(server_->started()) << server_->startLog();
    }
    // Runs after the test body's locals are gone, so a Session has closed its stream and service
    // before the server is stopped.
    void TearDown() override { server_.reset(); }

    // Opens a capture of output (the default sink if none), registers the
    // collector and starts; the start must answer once, with no error.
    // afterListing runs between the listing of the sinks and the capture.
    void startSession(Session& s, std::optional<uint32_t> output = std::nullopt,
                      AudioDelivery delivery = AudioDelivery::batched,
                      const std::function<void()>& afterListing = {}) {
        // The ASSERT lines return from this helper alone, not from the test. Callers wrap the call
        // in ASSERT_NO_FATAL_FAILURE so that they do not go on with a stream that is null or not
        // running.
        const auto listing = fetchListing(*s.service);
        ASSERT_TRUE(std::holds_alternative<SourceListing>(listing));
        if (afterListing) afterListing();
        // An explicit output wins, then the listing's default. With neither, the id is UINT32_MAX
        // and the start is left to show what comes of it.
        const Source source{Source::Kind::systemOutput,
                            output.value_or(defaultOutputOf(listing).value_or(UINT32_MAX))};
        CaptureFormat format;
        format.delivery = delivery;
        s.stream = s.service->openCapture(source, format, s.delegate);
        // The receiver is registered before the start, so the first blocks have somewhere to go.
        ASSERT_EQ(s.stream->deliverTo(s.collector, s.queue), std::nullopt);
        auto started = DoneAnswers::make();
        const auto asked = Clock::now();
        s.stream->startCapture(started->handler(started));
        ASSERT_TRUE(started->wait());
        RecordProperty(
            "start_answer_ms",
            std::to_string(
                std::chrono::duration<double, std::milli>(started->firstAt() - asked).count()));
        EXPECT_EQ(started->first(), std::nullopt) << describe(started->first());
        // The answer must not come from inside the call, or on the caller's thread at all: a
        // caller may hold locks while it asks.
        EXPECT_NE(started->firstThread(), std::this_thread::get_id());
        // Leaves time for a wrong second answer to show up before the count is checked.
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(started->count(), 1u);
    }

    std::unique_ptr<PrivateServer> server_;
};

// ---- Listing -------------------------------------------------------------

struct ListingCase {
    std::string name;
    std::vector<std::string> pactl;   // run before asking
    std::vector<std::string> sinks;   // expected outputs, in order
    std::string defaultSink;          // empty: none
    std::vector<std::string> inputs;  // expected inputs, in order
    std::string defaultInput;         // empty: none
};

void PrintTo(const ListingCase& c, std::ostream* os) {
    *os << c.name;
}

// The expected ids are not written in the table, because the server assigns them. The table holds
// names, and pactl supplies the index of each name as an independent witness.
class PulseListingTest : public PulseCaptureTest,
                         public testing::WithParamInterface<ListingCase> {};

TEST_P(PulseListingTest, ListsDevicesInServerOrderWithTheDefaults) {
    const ListingCase& c = GetParam();
    for (const std::string& args : c.pactl) server_->pactl(args);
    const auto sinks = server_->sinks();
    const auto sources = server_->sources();
    const auto idsNamed = [](const std::map<std::string, uint32_t>& byName,
                             const std::vector<std::string>& names) {
        std::vector<uint32_t> ids;
        for (const std::string& name : names) {
            if (byName.count(name)) ids.push_back(byName.at(name));
        }
        return ids;
    };

    PulseCaptureService service;
    auto answers = ListingAnswers::make();
    service.listSources(answers->handler(answers));
    ASSERT_TRUE(answers->wait());
    EXPECT_NE(answers->firstThread(), std::this_thread::get_id());
    const auto answer = answers->first();
    ASSERT_TRUE(std::holds_alternative<SourceListing>(answer))
        << std::get<Error>(answer).description;
    const auto& listing = std::get<SourceListing>(answer);
    EXPECT_EQ(idsOf(listing.outputs), idsNamed(sinks, c.sinks));
    EXPECT_EQ(listing.outputs.size(), c.sinks.size()) << server_->pactl("list short sinks");
    EXPECT_EQ(listing.defaultOutput, c.defaultSink.empty()
                                         ? std::nullopt
                                         : std::optional<uint32_t>(sinks.at(c.defaultSink)));
    EXPECT_EQ(idsOf(listing.inputs), idsNamed(sources, c.inputs));
    EXPECT_EQ(listing.inputs.size(), c.inputs.size()) << server_->pactl("list short sources");
    EXPECT_EQ(listing.defaultInput, c.defaultInput.empty()
                                        ? std::nullopt
                                        : std::optional<uint32_t>(sources.at(c.defaultInput)));
    for (const Device& output : listing.outputs) EXPECT_FALSE(output.description.empty());
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(answers->count(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Devices, PulseListingTest,
    testing::Values(
        ListingCase{"OneSink", {}, {kNullSink}, kNullSink, {}, ""},
        ListingCase{"SecondSinkAdded", {kLoadSecondSink}, {kNullSink, "second"}, kNullSink, {}, ""},
        ListingCase{"SecondSinkIsDefault",
                    {kLoadSecondSink, "set-default-sink second"},
                    {kNullSink, "second"},
                    "second",
                    {},
                    ""},
        ListingCase{"NoSink", {"unload-module module-null-sink"}, {}, "", {}, ""},
        // An input that is no sink's monitor; the monitors stay out.
        ListingCase{"AnInput",
                    {"load-module module-null-source source_name=room", "set-default-source room"},
                    {kNullSink},
                    kNullSink,
                    {"room"},
                    "room"}),
    [](const testing::TestParamInfo<ListingCase>& p) { return p.param.name; });

TEST_F(PulseCaptureTest, ListingFollowsTheDefaultSinkOnTheSameService) {
    server_->pactl(kLoadSecondSink);
    PulseCaptureService service;
    // One service is asked twice, with the default changed in between, so a default remembered
    // from the first answer would fail the second check.
    EXPECT_EQ(defaultOutputOf(fetchListing(service)), server_->sinks().at(kNullSink));
    server_->pactl("set-default-sink second");
    EXPECT_EQ(defaultOutputOf(fetchListing(service)), server_->sinks().at("second"));
}

// ---- No server -----------------------------------------------------------

TEST(PulseCaptureNoServer, AnswersAHelpfulErrorAtOnce) {
    ScopedEnv env;
    env.set("PULSE_SERVER", "unix:/nonexistent");
    PulseCaptureService service;

    const auto asked = Clock::now();
    auto listing = ListingAnswers::make();
    service.listSources(listing->handler(listing));
    ASSERT_TRUE(listing->wait());
    EXPECT_LT(listing->firstAt() - asked, 1s);
    ASSERT_TRUE(std::holds_alternative<Error>(listing->first()));
    const Error error = std::get<Error>(listing->first());
    EXPECT_EQ(error.domain, "PulseAudio");
    EXPECT_EQ(error.code, PA_ERR_CONNECTIONREFUSED);
    EXPECT_EQ(error.description,
              "Could not connect to the sound server: Connection refused. Is a PulseAudio or "
              "PipeWire server running for this user (check XDG_RUNTIME_DIR and PULSE_SERVER)?");

    // A capture started without a listing asks for the server itself.
    auto stream = service.openCapture(Source{}, CaptureFormat{}, {});
    auto started = DoneAnswers::make();
    stream->startCapture(started->handler(started));
    ASSERT_TRUE(started->wait());
    EXPECT_EQ(started->first(), error);
    auto stopped = DoneAnswers::make();
    stream->stopCapture(stopped->handler(stopped));
    ASSERT_TRUE(stopped->wait());
}

// ---- Capture -------------------------------------------------------------

// Writes frames of a constant stereo value as raw float32 for paplay;
// returns the path, which names the player for pkill -f.
std::string writeLevel(const PrivateServer& server, const std::string& name, float left,
                       float right, size_t frames) {
    const std::string path = server.dir() + "/" + name + ".raw";
    std::vector<float> samples;
    for (size_t i = 0; i < frames; ++i) {
        samples.push_back(left);
        samples.push_back(right);
    }
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(samples.data()),
              static_cast<std::streamsize>(samples.size() * sizeof(float)));
    return path;
}

// Plays it with paplay's extra arguments; returns once played.
void playRaw(const std::string& path, const std::string& args) {
    const std::string output = shell("paplay --raw --format=float32le --rate=48000 --channels=2 " +
                                     args + " " + path + "; echo status=$?");
    ASSERT_NE(output.find("status=0"), std::string::npos) << output;
}

// Plays frames of a constant stereo value on a sink; returns once played.
void playConstant(const PrivateServer& server, float left, float right, size_t frames,
                  const std::string& sink = kNullSink) {
    playRaw(writeLevel(server, "constant", left, right, frames), "--device=" + sink);
}

// Starts playing a level on both channels of sink for the seconds given,
// without waiting; returns the file played, for pkill -f.
std::string playInBackground(const PrivateServer& server, const std::string& name, float level,
                             double seconds, const std::string& sink) {
    const std::string path =
        writeLevel(server, name, level, level, static_cast<size_t>(48000 * seconds));
    shell("(paplay --raw --format=float32le --rate=48000 --channels=2 --device=" + sink + " " +
          path + " >/dev/null 2>&1 &)");
    return path;
}

// Every frame is silence or exactly the value played, and the sound is one
// unbroken run of exactly the frames played.
void expectOneExactRun(Collector& collector, float left, float right, size_t played) {
    EXPECT_EQ(collector.misdelivered(), 0);
    EXPECT_EQ(collector.malformed(), 0);
    // Positions are counted across all blocks, as if they were one long recording. "odd" counts
    // frames that are neither silence nor the played value, such as half a frame, mixed sound or a
    // sample changed by resampling.
    size_t first = SIZE_MAX, last = 0, loud = 0, frame = 0, odd = 0;
    for (const Received& b : collector.blocks()) {
        for (size_t i = 0; i < b.left.size(); ++i, ++frame) {
            // Compared as bits and not as floats, so that nothing rounds or compares loosely: even
            // a negative zero, equal to 0.0f as a float, counts as odd.
            const uint32_t l = std::bit_cast<uint32_t>(b.left[i]);
            const uint32_t r = std::bit_cast<uint32_t>(b.right[i]);
            if (l == std::bit_cast<uint32_t>(left) && r == std::bit_cast<uint32_t>(right)) {
                ++loud;
                first = std::min(first, frame);
                last = frame;
            } else if (l != 0 || r != 0) {
                ++odd;
            }
        }
    }
    EXPECT_EQ(odd, 0u);
    EXPECT_EQ(loud, played);
    // Together with the loud count this rules out gaps. Four frames played and found at 10, 11, 13
    // and 14 give loud 4 but a span of 14 - 10 + 1 = 5, so a hole in the sound fails here though
    // no frame was lost.
    EXPECT_EQ(last - first + 1, played);
}

// How far the frames delivered fall behind the time they span, from the
// second block on (the first may carry a backlog). A block only ever comes
// late (a loaded machine, a batch held back), never before its frames were
// captured: each end is measured at the block that came least late within
// `window` seconds of it, so a delay elsewhere does not count.
double secondsBehindWallTime(Collector& collector, double window = 0.3) {
    const auto blocks = collector.blocks();
    if (blocks.size() < 3) return 0;
    const double span = std::chrono::duration<double>(blocks.back().at - blocks[1].at).count();
    double frames = 0;
    double earliest = 0;  // the least lateness near the start, and near the end
    double latest = std::numeric_limits<double>::infinity();
    for (size_t i = 1; i < blocks.size(); ++i) {
        if (i > 1) frames += static_cast<double>(blocks[i].left.size()) / 48000.0;
        const double at = std::chrono::duration<double>(blocks[i].at - blocks[1].at).count();
        const double late = at - frames;
        if (at <= window) earliest = std::min(earliest, late);
        if (at >= span - window) latest = std::min(latest, late);
    }
    return latest - earliest;
}

void stopSession(Session& s) {
    auto stopped = DoneAnswers::make();
    // Waits for the answer, so that afterwards the collector can be read as a finished recording.
    // What the answer says is left to the tests that are about stopping.
    s.stream->stopCapture(stopped->handler(stopped));
    ASSERT_TRUE(stopped->wait());
}

struct DeliveryCase {
    std::string name;
    AudioDelivery delivery;
};

class PulseDeliveryTest : public PulseCaptureTest,
                          public testing::WithParamInterface<DeliveryCase> {};

TEST_P(PulseDeliveryTest, PlayedSoundArrivesBitExactWithNothingDropped) {
    // These values are sums of powers of two, which a float holds exactly, so the bit comparison
    // is fair. Left and right differ, so swapped or mixed channels are noticed.
    constexpr float kLeft = 0.25f;
    constexpr float kRight = -0.5f;
    constexpr size_t kPlayed = 24000;
    Session s;
    if (GetParam().delivery == AudioDelivery::immediate) {
        s.collector->acceptAnyLengthUpTo(PulseCaptureStream::kMaxImmediateFrames);
    }
    ASSERT_NO_FATAL_FAILURE(startSession(s, std::nullopt, GetParam().delivery));
    // Blocks arriving prove that the stream is running; sound played earlier might begin before
    // the recording does and lose its head.
    ASSERT_TRUE(s.collector->waitForBlocks(2));
    playConstant(*server_, kLeft, kRight, kPlayed);
    // The tail of the sound, then silence again, must have arrived.
    std::this_thread::sleep_for(300ms);
    auto stopped = DoneAnswers::make();
    s.stream->stopCapture(stopped->handler(stopped));
    ASSERT_TRUE(stopped->wait());

    expectOneExactRun(*s.collector, kLeft, kRight, kPlayed);
}

// Batched: whole blocks, kBlocksPerBatch or more to a batch, on a timeline
// that keeps pace with the clock. Immediate: each chunk the server sends
// goes on by itself.
TEST_P(PulseDeliveryTest, BlocksComeInTheirBatches) {
    const bool batched = GetParam().delivery == AudioDelivery::batched;
    Session s;
    if (!batched) s.collector->acceptAnyLengthUpTo(PulseCaptureStream::kMaxImmediateFrames);
    ASSERT_NO_FATAL_FAILURE(startSession(s, std::nullopt, GetParam().delivery));
    // 40 whole blocks are 40 * 1024 / 48000, about 0.85 s, enough for several batches and for a
    // meaningful pace.
    ASSERT_TRUE(s.collector->waitForBlocks(40));
    // Lets the work already queued finish, so that a batch whose blocks are in also has its end
    // recorded.
    s.queue->drain();
    const auto ends = s.collector->batchEnds();
    ASSERT_GE(ends.size(), 2u);
    size_t before = 0;
    for (const size_t end : ends) {
        // The entries are running totals, so the size is the difference from the last one. Ends of
        // 4 and 10 mean batches of 4 and 6.
        const size_t size = end - before;
        if (batched) {
            EXPECT_GE(size, PulseCaptureStream::kBlocksPerBatch);
        } else {
            EXPECT_GE(size, 1u);
            EXPECT_LE(size, 2u);  // a chunk longer than the longest block comes in two
        }
        before = end;
    }
    EXPECT_EQ(s.collector->malformed(), 0);
    // Skip the first: the stream may start with a backlog.
    const double behind = secondsBehindWallTime(*s.collector);
    RecordProperty("seconds_behind_wall_time", std::to_string(behind));
    EXPECT_LT(std::abs(behind), 0.25);
}

INSTANTIATE_TEST_SUITE_P(Deliveries, PulseDeliveryTest,
                         testing::Values(DeliveryCase{"Batched", AudioDelivery::batched},
                                         DeliveryCase{"Immediate", AudioDelivery::immediate}),
                         [](const testing::TestParamInfo<DeliveryCase>& p) {
                             return p.param.name;
                         });

// A sink that goes quiet (suspended) sends nothing more: the blocks held for
// the batch, the end of the sound among them, come only when asked for.
TEST_F(PulseCaptureTest, FlushHandsOverTheAudioHeldForTheBatch) {
    constexpr float kLeft = 0.5f;
    constexpr float kRight = 0.125f;
    // 12000 frames are no whole number of 1024-frame blocks (11 blocks and 736 frames), so sound
    // of this length cannot fill its blocks evenly.
    constexpr size_t kPlayed = 12000;
    Session s;
    // The block being filled comes too, shorter.
    s.collector->acceptAnyLengthUpTo(PulseCaptureStream::kFramesPerBlock);
    ASSERT_NO_FATAL_FAILURE(startSession(s));
    ASSERT_TRUE(s.collector->waitForBlocks(2));
    playConstant(*server_, kLeft, kRight, kPlayed);
    std::this_thread::sleep_for(30ms);
    // With the sink suspended, no later audio comes to complete the batch. What the collector gets
    // from here on must come from the flush.
    server_->pactl(std::string("suspend-sink ") + kNullSink + " 1");
    std::this_thread::sleep_for(300ms);
    s.stream->flushBlocks();
    // flushBlocks hands the blocks to the delivery queue, so the queue has to run empty before the
    // collector is read.
    s.queue->drain();
    expectOneExactRun(*s.collector, kLeft, kRight, kPlayed);
    const auto blocks = s.collector->blocks();
    ASSERT_FALSE(blocks.empty());
    const auto ends = s.collector->batchEnds();
    ASSERT_FALSE(ends.empty());
    EXPECT_EQ(ends.back(), blocks.size());  // the flush ends a batch too
    stopSession(s);
}

TEST_F(PulseCaptureTest, StopAnswersOnceOnAnotherThreadAfterTheLastBlock) {
    Session s;
    // Blocks still queued when the stop is asked for must come before its answer.
    s.collector->setDelay(40ms);
    ASSERT_NO_FATAL_FAILURE(startSession(s));
    ASSERT_TRUE(s.collector->waitForBlocks(3));

    auto stopped = DoneAnswers::make();
    size_t blocksAtAnswer = 0;
    std::mutex atAnswerMutex;
    auto record = stopped->handler(stopped);
    s.stream->stopCapture([&, record](std::optional<Error> error) {
        {
            std::lock_guard lock(atAnswerMutex);
            blocksAtAnswer = s.collector->count();
        }
        record(error);
    });
    ASSERT_TRUE(stopped->wait());
    EXPECT_EQ(stopped->first(), std::nullopt) << describe(stopped->first());
    EXPECT_NE(stopped->firstThread(), std::this_thread::get_id());

    std::this_thread::sleep_for(200ms);
    s.queue->drain();
    EXPECT_EQ(stopped->count(), 1u);
    std::lock_guard lock(atAnswerMutex);
    EXPECT_EQ(s.collector->count(), blocksAtAnswer);
    EXPECT_TRUE(s.delegate->errors().empty());
}

TEST_F(PulseCaptureTest, StartsAgainAfterAStop) {
    Session s;
    ASSERT_NO_FATAL_FAILURE(startSession(s));
    auto stopped = DoneAnswers::make();
    s.stream->stopCapture(stopped->handler(stopped));
    ASSERT_TRUE(stopped->wait());
    const size_t before = s.collector->count();

    auto started = DoneAnswers::make();
    s.stream->startCapture(started->handler(started));
    ASSERT_TRUE(started->wait());
    EXPECT_EQ(started->first(), std::nullopt) << describe(started->first());
    // The same collector is kept, so its count goes on from before. Three more blocks show that
    // the second start really delivers and does not merely answer.
    EXPECT_TRUE(s.collector->waitForBlocks(before + 3));
}

// ---- The stream ending under the recorder ------------------------------------

struct EndCase {
    std::string name;
    // Receives the index of the second sink's module as text, for the cases that unload it.
    std::function<void(PrivateServer&, const std::string& module)> end;
    std::string description;
    bool serverGone;
};

void PrintTo(const EndCase& c, std::ostream* os) {
    *os << c.name;
}

class PulseStreamEndTest : public PulseCaptureTest, public testing::WithParamInterface<EndCase> {};

TEST_P(PulseStreamEndTest, TellsTheDelegateOnceAndStopCompletesAtOnce) {
    const EndCase& c = GetParam();
    const std::string module = server_->pactl(kLoadSecondSink);
    Session s;
    ASSERT_NO_FATAL_FAILURE(startSession(s, server_->sinks().at("second")));
    ASSERT_TRUE(s.collector->waitForBlocks(2));

    c.end(*server_, module.substr(0, module.find_last_not_of("\n") + 1));
    ASSERT_TRUE(s.delegate->wait());
    std::this_thread::sleep_for(200ms);
    const auto errors = s.delegate->errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].domain, "PulseAudio");
    EXPECT_EQ(errors[0].description, c.description);

    const auto asked = Clock::now();
    auto stopped = DoneAnswers::make();
    s.stream->stopCapture(stopped->handler(stopped));
    ASSERT_TRUE(stopped->wait(1000ms));
    EXPECT_LT(stopped->firstAt() - asked, 500ms);

    // The service is not stuck on the connection it lost.
    const auto listing = fetchListing(*s.service);
    if (c.serverGone) {
        ASSERT_TRUE(std::holds_alternative<Error>(listing));
        EXPECT_EQ(
            std::get<Error>(listing).description.rfind("Could not connect to the sound server", 0),
            0u);
    } else {
        ASSERT_TRUE(std::holds_alternative<SourceListing>(listing));
        EXPECT_TRUE(std::get<SourceListing>(listing).outputs.empty());
    }
    EXPECT_TRUE(s.delegate->events().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Ends, PulseStreamEndTest,
    testing::Values(
        EndCase{"ServerKilled",
                [](PrivateServer& server, const std::string&) { kill(server.pid(), SIGKILL); },
                "Lost the connection to the sound server: Connection terminated.", true},
        // With no sink left there is nothing to follow.
        EndCase{"LastSinkRemoved",
                [](PrivateServer& server, const std::string& module) {
                    // The default sink goes first, while the capture is on the other. Done in the
                    // opposite order, the default would still be there when the recorded sink
                    // went, and the capture could move to it.
                    server.pactl("unload-module $(pactl list short modules | grep sink_name=" +
                                 std::string(kNullSink) + " | cut -f1)");
                    server.pactl("unload-module " + module);
                },
                "The sound server ended the capture: Entity killed.", false}),
    [](const testing::TestParamInfo<EndCase>& p) { return p.param.name; });

// ---- Following what the user hears ---------------------------------------

// The same behaviour is wanted of both servers, which get there differently.
struct ServerCase {
    std::string name;
    std::string script;
};
// Shared by the restart and microphone suites and by followCases. The names become part of the
// test names, so they may hold letters, digits and nothing that GoogleTest refuses.
const std::vector<ServerCase> kServers{{"PulseAudio", kScript}, {"PipeWire", kPipeWireScript}};

struct FollowCase {
    std::string name;
    std::string script;
    std::function<void(PrivateServer&)> change;
    // The change comes between the listing and the stream's start, before
    // the stream could hear of it.
    bool beforeStart = false;
};

void PrintTo(const FollowCase& c, std::ostream* os) {
    *os << c.name;
}

class PulseFollowTest : public PulseCaptureTest, public testing::WithParamInterface<FollowCase> {
  protected:
    std::string script() const override { return GetParam().script; }
};

TEST_P(PulseFollowTest, MovesToTheDefaultSinkOnTheSameTimeline) {
    constexpr float kLeft = -0.25f;
    constexpr float kRight = 0.75f;
    constexpr size_t kPlayed = 12000;
    server_->pactl(kLoadSecondSink);
    Session s;
    if (GetParam().beforeStart) {
        ASSERT_NO_FATAL_FAILURE(startSession(s, std::nullopt, AudioDelivery::batched,
                                             [&] { GetParam().change(*server_); }));
    } else {
        ASSERT_NO_FATAL_FAILURE(startSession(s));
        ASSERT_TRUE(s.collector->waitForBlocks(2));
        GetParam().change(*server_);
    }
    ASSERT_TRUE(s.delegate->waitForEvents(1, 2000ms));
    playConstant(*server_, kLeft, kRight, kPlayed, "second");
    std::this_thread::sleep_for(300ms);
    const double behind = secondsBehindWallTime(*s.collector);
    ASSERT_NO_FATAL_FAILURE(stopSession(s));

    EXPECT_EQ(s.delegate->events(), std::vector<std::string>{"moved:Second"});
    EXPECT_TRUE(s.delegate->errors().empty());
    // What the new sink plays arrives whole, and the move cost no time: to
    // within a batch, as late as the least-late hand-over at either end may be.
    expectOneExactRun(*s.collector, kLeft, kRight, kPlayed);
    constexpr double kBatchSeconds =
        PulseCaptureStream::kBlocksPerBatch * PulseCaptureStream::kFramesPerBlock / 48000.0;
    EXPECT_LT(std::abs(behind), kBatchSeconds) << behind;
}

std::vector<FollowCase> followCases() {
    // The order matters: the case built with changes[0] below is named for a changed default, so
    // that entry must stay first.
    const std::vector<std::pair<std::string, std::function<void(PrivateServer&)>>> changes{
        {"DefaultChanged", [](PrivateServer& server) { server.pactl("set-default-sink second"); }},
        // The recorded sink, the default, goes; the server makes the other
        // one the default.
        {"RecordedSinkRemoved", [](PrivateServer& server) {
             server.pactl("unload-module $(pactl list short modules | grep sink_name=" +
                          std::string(kNullSink) + " | cut -f1)");
         }}};
    std::vector<FollowCase> cases;
    // Two servers times two changes, plus one early change for each server, make six cases, with
    // names such as "DefaultChangedOnPulseAudio" and "DefaultChangedBeforeConnectingOnPipeWire".
    for (const ServerCase& server : kServers) {
        for (const auto& [name, change] : changes) {
            cases.push_back(FollowCase{name + "On" + server.name, server.script, change});
        }
        cases.push_back(FollowCase{"DefaultChangedBeforeConnectingOn" + server.name, server.script,
                                   changes[0].second, true});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Changes, PulseFollowTest, testing::ValuesIn(followCases()),
                         [](const testing::TestParamInfo<FollowCase>& p) { return p.param.name; });

void PrintTo(const ServerCase& c, std::ostream* os) {
    *os << c.name;
}

class PulseRestartTest : public PulseCaptureTest, public testing::WithParamInterface<ServerCase> {
  protected:
    std::string script() const override { return GetParam().script; }
};

TEST_P(PulseRestartTest, ServerRestartResumesWithTheOutageFilledWithSilence) {
    constexpr float kLeft = 0.5f;
    constexpr float kRight = 0.125f;
    constexpr size_t kPlayed = 12000;
    Session s;
    ASSERT_NO_FATAL_FAILURE(startSession(s));
    ASSERT_TRUE(s.collector->waitForBlocks(3));

    server_->kill9();
    // Waits for the loss to be noticed before the outage is timed, so the 800 ms that follow lie
    // wholly within it.
    ASSERT_TRUE(s.delegate->wait());
    // Long enough that an outage left unfilled would show.
    std::this_thread::sleep_for(800ms);
    ASSERT_TRUE(server_->restart());
    // Found again within the retry's back-off (at most a second) and the
    // server's start: the wait's bound is the check.
    ASSERT_TRUE(s.delegate->waitForEvents(1, 3000ms));
    playConstant(*server_, kLeft, kRight, kPlayed);
    std::this_thread::sleep_for(300ms);
    // The span measured contains the outage. Had its 0.8 s or more not been filled, the result
    // would be at least that large, well beyond the 0.15 allowed below.
    const double behind = secondsBehindWallTime(*s.collector);
    ASSERT_NO_FATAL_FAILURE(stopSession(s));

    ASSERT_EQ(s.delegate->errors().size(), 1u);
    EXPECT_EQ(s.delegate->errors()[0].description,
              "Lost the connection to the sound server: Connection terminated.");
    // A restarted server may name its default only once our sink is loaded
    // again: the capture then resumes on what it had meanwhile and follows
    // the default back: one move, and nothing else.
    const auto events = s.delegate->events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), "resumed");
    for (size_t i = 1; i < events.size(); ++i) {
        EXPECT_EQ(events[i].rfind("moved:", 0), 0u) << events[i];
    }
    // "resumed", then at most one move; the loop above has checked that whatever follows the first
    // event is a move.
    EXPECT_LE(events.size(), 2u);
    expectOneExactRun(*s.collector, kLeft, kRight, kPlayed);
    EXPECT_LT(std::abs(behind), 0.15) << behind;
}

INSTANTIATE_TEST_SUITE_P(Servers, PulseRestartTest, testing::ValuesIn(kServers),
                         [](const testing::TestParamInfo<ServerCase>& p) { return p.param.name; });

// A server buffer of half a second, and a client stalled for two and a half.
// PipeWire drops what does not fit; PulseAudio keeps sending it after all.
struct LagCase {
    std::string name;
    std::string script;
    bool serverDrops;
};

void PrintTo(const LagCase& c, std::ostream* os) {
    *os << c.name;
}

class PulseLagTest : public testing::TestWithParam<LagCase> {};

TEST_P(PulseLagTest, AudioTheServerDroppedBecomesSilenceOfItsLength) {
    // Starts its server in the body instead of using the common fixture, because the service needs
    // its own buffer length. The server is declared before the session, so the session is torn
    // down while the server still runs.
    const LagCase& c = GetParam();
    PrivateServer server(c.script);
    ASSERT_TRUE(server.started()) << server.startLog();
    Session s;
    // Replaces the default service before anything has used it; listing and stream must both come
    // from this one.
    s.service = std::make_unique<PulseCaptureService>(0.5);
    const auto listing = fetchListing(*s.service);
    ASSERT_TRUE(std::holds_alternative<SourceListing>(listing));
    const Source source{Source::Kind::systemOutput, defaultOutputOf(listing).value_or(UINT32_MAX)};
    s.stream = s.service->openCapture(source, CaptureFormat{}, s.delegate);
    ASSERT_EQ(s.stream->deliverTo(s.collector, s.queue), std::nullopt);
    auto started = DoneAnswers::make();
    s.stream->startCapture(started->handler(started));
    ASSERT_TRUE(started->wait());
    ASSERT_TRUE(s.collector->waitForBlocks(3));
    {
        // Holding the loop's lock keeps the client from handling anything the server sends, which
        // stands in for a stalled process. The scope ends the stall by releasing the lock.
        LoopLock stall(s.service->loop());
        std::this_thread::sleep_for(2500ms);
    }
    if (c.serverDrops) {
        // Waited for just where a loss is expected. On the other server there must be no event, so
        // waiting would only use up the time.
        ASSERT_TRUE(s.delegate->waitForEvents(1, 2000ms));
    }
    std::this_thread::sleep_for(500ms);
    const double behind = secondsBehindWallTime(*s.collector);
    ASSERT_NO_FATAL_FAILURE(stopSession(s));

    // Holds for both servers: late audio is delivered after all, and dropped audio is replaced by
    // silence, so the timeline keeps its length either way.
    EXPECT_LT(std::abs(behind), 0.15) << behind;
    if (c.serverDrops) {
        EXPECT_EQ(s.delegate->events(), std::vector<std::string>{"lost"});
        // A stall of 2.5 s against a buffer of 0.5 s should lose about 2 s. The bounds are wide
        // because servers differ in what they still hold, but the loss cannot reach the whole
        // stall.
        EXPECT_GT(s.delegate->lostSeconds(), 0.5);
        EXPECT_LT(s.delegate->lostSeconds(), 2.5);
    } else {
        EXPECT_TRUE(s.delegate->events().empty());
    }
    EXPECT_TRUE(s.delegate->errors().empty());
}

INSTANTIATE_TEST_SUITE_P(Servers, PulseLagTest,
                         testing::Values(LagCase{"PulseAudio", kScript, false},
                                         LagCase{"PipeWire",
                                                 std::string(MARROWFEN_SOURCE_DIR) +
                                                     "/scripts/pipewire-server.sh",
                                                 true}),
                         [](const testing::TestParamInfo<LagCase>& p) { return p.param.name; });

// Short recordings on PipeWire, each stopped as a recorder does (caught up
// with wall time first): the end is recorded, not left with the server,
// which sends a record stream whole fragments. Each recording's length is
// its time from the start's answer to the catch-up, to within 30 ms (the
// server's graph cycle at the start is 21 ms, a block's rounding a few).
TEST(PulseStopTest, ShortPipeWireRecordingsKeepTheirEnd) {
    PrivateServer server(kPipeWireScript);
    ASSERT_TRUE(server.started()) << server.startLog();
    const std::string sound = playInBackground(server, "level", 0.25f, 30, kNullSink);
    std::this_thread::sleep_for(300ms);  // the sink runs before the first start
    std::vector<double> shortBy;
    for (int i = 0; i < 8; ++i) {
        Session s;
        s.collector->acceptAnyLengthUpTo(PulseCaptureStream::kFramesPerBlock);
        ASSERT_TRUE(std::holds_alternative<SourceListing>(fetchListing(*s.service)));
        Clock::time_point startedAt;
        ASSERT_NO_FATAL_FAILURE(openAndStart(
            s, Source{Source::Kind::systemOutput, server.sinks().at(kNullSink)}, {}, &startedAt));
        // Stops at another point of the server's fragment each time.
        std::this_thread::sleep_until(startedAt + 500ms + i * 13ms);
        const auto stopAt = Clock::now();
        s.stream->catchUpWithWallTime();
        ASSERT_NO_FATAL_FAILURE(stopSession(s));
        s.queue->drain();
        double frames = 0;
        for (const Received& b : s.collector->blocks())
            frames += static_cast<double>(b.left.size());
        const double wall = std::chrono::duration<double>(stopAt - startedAt).count();
        shortBy.push_back(wall - frames / 48000.0);
    }
    shell("pkill -f " + sound);
    RecordProperty("seconds_short", testing::PrintToString(shortBy));
    for (const double d : shortBy) EXPECT_LT(std::abs(d), 0.03) << testing::PrintToString(shortBy);
}

// ---- Teardown ------------------------------------------------------------

enum class Pending { nothing, start, stopTheServerNeverAnswers };

// These texts are also the test names, through PrintToString in the instantiation, so they must be
// plain identifiers without spaces, and different for each value.
void PrintTo(Pending p, std::ostream* os) {
    switch (p) {
        case Pending::nothing:
            *os << "WhileRunning";
            return;
        case Pending::start:
            *os << "WithAStartPending";
            return;
        case Pending::stopTheServerNeverAnswers:
            *os << "WithAStopTheServerNeverAnswers";
            return;
    }
}

class PulseTeardownTest : public PulseCaptureTest, public testing::WithParamInterface<Pending> {};

TEST_P(PulseTeardownTest, TearsDownPromptlyAnsweringWhatIsPending) {
    Session s;
    ASSERT_NO_FATAL_FAILURE(startSession(s));
    ASSERT_TRUE(s.collector->waitForBlocks(2));

    auto pending = DoneAnswers::make();
    switch (GetParam()) {
        case Pending::nothing:
            break;
        case Pending::start: {
            // A start can be pending just on a stopped stream, so the one from startSession is
            // stopped and answered first. The new start is then left unanswered as teardown
            // begins.
            auto stopped = DoneAnswers::make();
            s.stream->stopCapture(stopped->handler(stopped));
            ASSERT_TRUE(stopped->wait());
            s.stream->startCapture(pending->handler(pending));
            break;
        }
        case Pending::stopTheServerNeverAnswers:
            // SIGSTOP leaves the connection open while the server answers nothing, unlike a kill,
            // which the client would notice. PrivateServer::stop continues the process afterwards.
            kill(server_->pid(), SIGSTOP);
            s.stream->stopCapture(pending->handler(pending));
            std::this_thread::sleep_for(100ms);
            // Makes sure that the stop really is pending; had it been answered already, the rest
            // would test an ordinary teardown.
            ASSERT_EQ(pending->count(), 0u);
            break;
    }

    const auto began = Clock::now();
    // The stream goes before the service, the order that Session's destructor would use too. Done
    // by hand so that it can be timed and the answers checked while the collector and delegate are
    // still there.
    s.stream.reset();
    s.service.reset();
    EXPECT_LT(Clock::now() - began, 2s);

    // A pending request must be answered exactly once, even though its stream is gone. The handler
    // keeps the Answers object alive for that.
    if (GetParam() != Pending::nothing) {
        ASSERT_TRUE(pending->wait(1000ms));
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(pending->count(), 1u);
    }
    // An abandoned stop counts as done and carries no error. For the pending start the outcome is
    // left open, as it may or may not have got through before the teardown.
    if (GetParam() == Pending::stopTheServerNeverAnswers) {
        EXPECT_EQ(pending->first(), std::nullopt);
    }
    EXPECT_TRUE(s.delegate->errors().empty());
}

INSTANTIATE_TEST_SUITE_P(States, PulseTeardownTest,
                         testing::Values(Pending::nothing, Pending::start,
                                         Pending::stopTheServerNeverAnswers),
                         [](const testing::TestParamInfo<Pending>& p) {
                             return testing::PrintToString(p.param);
                         });

// ---- The microphone ------------------------------------------------------

// An input of the test's own: a null sink's monitor remapped into a source
// of its own, which is no monitor; what is played on the sink is heard there.
std::string loadInput(const std::string& name, const std::string& description) {
    // For the name "mic" this makes a sink "mic_sink" and a source "mic" fed by
    // "mic_sink.monitor". The text is an argument for PrivateServer::pactl, which puts the first
    // "pactl" in front; the second command brings its own. The description goes in unquoted, so it
    // must be one word.
    return "load-module module-null-sink sink_name=" + name +
           "_sink format=float32le rate=48000 channels=2 norewinds=1 && pactl load-module "
           "module-remap-source master=" +
           name + "_sink.monitor source_name=" + name +
           " format=float32le rate=48000 channels=2 source_properties=device.description=" +
           description;
}

// Unloads the input named, its sink with it.
std::string unloadInput(const std::string& name) {
    // The source goes before the sink it listens to. The blank after each name in the grep
    // patterns matters: without it "source_name=mic" would also match "mic2" and unload that as
    // well.
    return "unload-module $(pactl list short modules | grep 'source_name=" + name +
           " ' | cut -f1) && pactl unload-module $(pactl list short modules | grep 'sink_name=" +
           name + "_sink ' | cut -f1)";
}

class PulseMicrophoneTest : public PulseCaptureTest,
                            public testing::WithParamInterface<ServerCase> {
  protected:
    std::string script() const override { return GetParam().script; }

    // Starts a capture of the input named; the start must succeed.
    void startMicrophone(Session& s, const std::string& input) {
        const auto listing = fetchListing(*s.service);
        ASSERT_TRUE(std::holds_alternative<SourceListing>(listing));
        const auto ids = server_->sources();
        ASSERT_EQ(ids.count(input), 1u);
        ASSERT_NO_FATAL_FAILURE(openAndStart(s, Source{Source::Kind::microphone, ids.at(input)}));
    }
};

// The input is listed (its sink's monitor is not), recorded bit-exact, and
// what the output plays stays out of it; a monitor is no input to start on.
TEST_P(PulseMicrophoneTest, RecordsTheInputAndNeverAMonitor) {
    constexpr float kLeft = 0.25f;
    constexpr float kRight = -0.125f;
    constexpr size_t kPlayed = 24000;
    server_->pactl(loadInput("mic", "Mic"));
    server_->pactl("set-default-source mic");
    // Taken once the input is loaded, so that it holds both the input's index and that of the null
    // sink's monitor, which the second part tries to record.
    const auto sources = server_->sources();
    {
        // One service at a time: two connections in one process confuse
        // ThreadSanitizer inside libpulse.
        Session s;
        const auto listing = fetchListing(*s.service);
        ASSERT_TRUE(std::holds_alternative<SourceListing>(listing));
        const auto& inputs = std::get<SourceListing>(listing).inputs;
        EXPECT_EQ(idsOf(inputs), std::vector<uint32_t>{sources.at("mic")});
        EXPECT_EQ(std::get<SourceListing>(listing).defaultInput, sources.at("mic"));

        ASSERT_NO_FATAL_FAILURE(startMicrophone(s, "mic"));
        ASSERT_TRUE(s.collector->waitForBlocks(2, 10s));
        // A value different from the one expected later: if any of these 4800 frames reached the
        // recording, expectOneExactRun would count them as odd.
        playConstant(*server_, 0.5f, 0.5f, 4800);  // the output: not heard
        playConstant(*server_, kLeft, kRight, kPlayed, "mic_sink");
        std::this_thread::sleep_for(500ms);
        ASSERT_NO_FATAL_FAILURE(stopSession(s));
        expectOneExactRun(*s.collector, kLeft, kRight, kPlayed);
        EXPECT_TRUE(s.delegate->errors().empty());
    }

    Session monitor;
    monitor.stream = monitor.service->openCapture(
        Source{Source::Kind::microphone, sources.at(std::string(kNullSink) + ".monitor")},
        CaptureFormat{}, monitor.delegate);
    ASSERT_EQ(monitor.stream->deliverTo(monitor.collector, monitor.queue), std::nullopt);
    auto started = DoneAnswers::make();
    monitor.stream->startCapture(started->handler(started));
    ASSERT_TRUE(started->wait());
    // Checked fatally, because the line below dereferences the optional.
    ASSERT_TRUE(started->first().has_value());
    EXPECT_EQ(started->first()->description.rfind("Could not find input device", 0), 0u)
        << describe(started->first());
}

// The default input changes: the capture moves with it. Every input goes:
// told once, and the time goes on as silence. One comes back: recorded,
// told as a move.
TEST_P(PulseMicrophoneTest, FollowsTheDefaultInputAndOutlivesItsLoss) {
    constexpr float kLeft = -0.25f;
    constexpr float kRight = 0.5f;
    constexpr size_t kPlayed = 12000;
    server_->pactl(loadInput("mic", "Mic"));
    // Both inputs exist before the capture starts, so the later change of default moves it to a
    // source that is already there.
    server_->pactl(loadInput("mic2", "Second"));
    server_->pactl("set-default-source mic");
    Session s;
    ASSERT_NO_FATAL_FAILURE(startMicrophone(s, "mic"));
    ASSERT_TRUE(s.collector->waitForBlocks(2, 10s));

    server_->pactl("set-default-source mic2");
    ASSERT_TRUE(s.delegate->waitForEvents(1, 5s));
    EXPECT_EQ(s.delegate->events(), std::vector<std::string>{"moved:Second"});

    // The input no longer recorded goes first, then the one the capture has moved to. In this
    // order no input is left to follow, and the loss is reported as an error and not as another
    // move.
    server_->pactl(unloadInput("mic"));
    server_->pactl(unloadInput("mic2"));
    ASSERT_TRUE(s.delegate->wait(5s));
    const size_t during = s.collector->count();
    std::this_thread::sleep_for(1500ms);
    // Silence while no input is there, a block at a time as time passes.
    EXPECT_GT(s.collector->count(), during + 20);

    // A new name, and so a new source: the capture has to find whatever input is there now, not
    // wait for the one it lost.
    server_->pactl(loadInput("mic3", "Third"));
    server_->pactl("set-default-source mic3");
    ASSERT_TRUE(s.delegate->waitForEvents(2, 5s));
    std::this_thread::sleep_for(500ms);
    playConstant(*server_, kLeft, kRight, kPlayed, "mic3_sink");
    std::this_thread::sleep_for(500ms);
    ASSERT_NO_FATAL_FAILURE(stopSession(s));

    EXPECT_EQ(s.delegate->errors().size(), 1u);
    // The return is told as a move, so there is no "resumed" here, unlike after a server restart.
    EXPECT_EQ(s.delegate->events(), (std::vector<std::string>{"moved:Second", "moved:Third"}));
    expectOneExactRun(*s.collector, kLeft, kRight, kPlayed);
}

// The server moves the output's capture onto an input (as PulseAudio does
// when an input becomes the default while the default source was the
// monitor recorded): the capture goes back to the monitor, and what the input
// sent meanwhile never reaches the output's blocks; the time is silence.
TEST_P(PulseMicrophoneTest, AnInputTheServerMovesTheOutputOntoNeverReachesIt) {
    constexpr float kVoice = 0.375f;
    constexpr int kMoves = 8;
    server_->pactl(loadInput("mic", "Mic"));
    const std::string voice = playInBackground(*server_, "voice", kVoice, 6, "mic_sink");
    Session s;
    ASSERT_NO_FATAL_FAILURE(startSession(s));
    ASSERT_TRUE(s.collector->waitForBlocks(2));
    std::this_thread::sleep_for(300ms);
    for (int i = 0; i < kMoves; ++i) {
        // Our stream is the only one a client made.
        server_->pactl(
            "move-source-output $(pactl list short source-outputs | grep protocol-native"
            " | cut -f1) mic");
        std::this_thread::sleep_for(250ms);
    }
    const double behind = secondsBehindWallTime(*s.collector);
    ASSERT_NO_FATAL_FAILURE(stopSession(s));
    shell("pkill -f " + voice);

    size_t heard = 0;
    for (const Received& b : s.collector->blocks()) {
        heard += static_cast<size_t>(std::count(b.left.begin(), b.left.end(), kVoice));
    }
    EXPECT_EQ(heard, 0u);
    EXPECT_TRUE(s.delegate->events().empty());
    EXPECT_TRUE(s.delegate->errors().empty());
    // Each return costs only its moment; the measure itself is a batch coarse.
    EXPECT_LT(std::abs(behind), 0.25) << behind;
}

INSTANTIATE_TEST_SUITE_P(Servers, PulseMicrophoneTest, testing::ValuesIn(kServers),
                         [](const testing::TestParamInfo<ServerCase>& p) { return p.param.name; });

// ---- Applications ---------------------------------------------------------

class PulseApplicationTest : public PulseCaptureTest,
                             public testing::WithParamInterface<ServerCase> {
  protected:
    std::string script() const override { return GetParam().script; }

    void startApplications(Session& s, std::vector<std::string> included) {
        ASSERT_TRUE(std::holds_alternative<SourceListing>(fetchListing(*s.service)));
        Source source;
        source.kind = Source::Kind::applications;
        source.includedApps = std::move(included);
        ASSERT_NO_FATAL_FAILURE(openAndStart(s, source));
    }
};

// Plays frames of a level on both channels as the application named.
void playAs(const PrivateServer& server, const std::string& name, float level, size_t frames) {
    playRaw(writeLevel(server, name, level, level, frames), "--client-name=" + name);
}

// The application chosen is recorded, the other one playing beside it is
// not; its stream is told as it joins and leaves, and the recording keeps
// wall time, silence while nothing plays.
TEST_P(PulseApplicationTest, RecordsTheChosenApplicationOnly) {
    constexpr float kAlpha = 0.25f;
    constexpr float kBeta = 0.125f;
    // A second: what plays before the stream's own monitor stream is open
    // (a few tens of milliseconds) is not heard.
    constexpr size_t kPlayed = 48000;
    Session s;
    ASSERT_NO_FATAL_FAILURE(startApplications(s, {"alpha"}));
    ASSERT_TRUE(s.delegate->waitForEvents(1));  // nothing of alpha's plays yet
    const std::string beta = playInBackground(*server_, "beta", kBeta, 3, kNullSink);
    std::thread alpha([&] { playAs(*server_, "alpha", kAlpha, kPlayed); });
    alpha.join();
    ASSERT_TRUE(s.delegate->waitForEvents(3));
    std::this_thread::sleep_for(300ms);
    const double behind = secondsBehindWallTime(*s.collector);
    ASSERT_NO_FATAL_FAILURE(stopSession(s));
    shell("pkill -f " + beta);

    EXPECT_EQ(s.delegate->events(),
              (std::vector<std::string>{"none:alpha", "added:alpha", "removed:alpha"}));
    EXPECT_TRUE(s.delegate->errors().empty());
    EXPECT_EQ(s.collector->malformed(), 0);
    size_t heard = 0, odd = 0;
    for (const Received& b : s.collector->blocks()) {
        for (size_t i = 0; i < b.left.size(); ++i) {
            if (b.left[i] == kAlpha && b.right[i] == kAlpha) {
                ++heard;
            } else if (b.left[i] != 0 || b.right[i] != 0) {
                ++odd;
            }
        }
    }
    EXPECT_EQ(odd, 0u);  // beta's level never, nor anything mixed with it
    EXPECT_LE(heard, kPlayed);
    EXPECT_GE(heard, kPlayed * 9 / 10);
    // Within a batch, as late as the least-late hand-over at either end may be.
    constexpr double kBatchSeconds =
        PulseCaptureStream::kBlocksPerBatch * PulseCaptureStream::kFramesPerBlock / 48000.0;
    EXPECT_LT(std::abs(behind), kBatchSeconds) << behind;
}

// The server goes and comes back: told as for the system output, and the
// application playing on the new server is recorded.
TEST_P(PulseApplicationTest, FindsTheApplicationAgainAfterAServerRestart) {
    constexpr float kAlpha = 0.375f;
    // A second: what plays before the stream's own monitor stream is open
    // (a few tens of milliseconds) is not heard.
    constexpr size_t kPlayed = 48000;
    Session s;
    ASSERT_NO_FATAL_FAILURE(startApplications(s, {"alpha"}));
    ASSERT_TRUE(s.collector->waitForBlocks(3));
    server_->kill9();
    ASSERT_TRUE(s.delegate->wait());
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(server_->restart());
    ASSERT_TRUE(s.delegate->waitForEvents(2, 5s));  // none, resumed
    playAs(*server_, "alpha", kAlpha, kPlayed);
    std::this_thread::sleep_for(300ms);
    ASSERT_NO_FATAL_FAILURE(stopSession(s));

    ASSERT_EQ(s.delegate->errors().size(), 1u);
    EXPECT_EQ(s.delegate->errors()[0].description,
              "Lost the connection to the sound server: Connection terminated.");
    const auto events = s.delegate->events();
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[1], "resumed");
    EXPECT_NE(std::find(events.begin(), events.end(), "added:alpha"), events.end());
    size_t heard = 0;
    for (const Received& b : s.collector->blocks()) {
        heard += static_cast<size_t>(std::count(b.left.begin(), b.left.end(), kAlpha));
    }
    EXPECT_GE(heard, kPlayed * 9 / 10);
}

INSTANTIATE_TEST_SUITE_P(Servers, PulseApplicationTest, testing::ValuesIn(kServers),
                         [](const testing::TestParamInfo<ServerCase>& p) { return p.param.name; });

// ---- A microphone that comes and goes -------------------------------------

struct ChurnCase {
    std::string name;
    std::string script;
    int absences;
    double absentSeconds;
    double presentSeconds;  // after each absence
};

void PrintTo(const ChurnCase& c, std::ostream* os) {
    *os << c.name;
}

class PulseMicrophoneChurnTest : public PulseCaptureTest,
                                 public testing::WithParamInterface<ChurnCase> {
  protected:
    std::string script() const override { return GetParam().script; }
};

// Stretches of silence between the first and the last frame of the level,
// in frames; false if a frame holds anything else.
bool silentRuns(Collector& collector, float level, std::vector<size_t>& runs) {
    std::vector<float> left;
    for (const Received& b : collector.blocks())
        left.insert(left.end(), b.left.begin(), b.left.end());
    const auto first = std::find(left.begin(), left.end(), level);
    const auto last = std::find(left.rbegin(), left.rend(), level).base();
    size_t run = 0;
    for (auto it = first; it < last; ++it) {
        if (*it == level) {
            if (run > 0) runs.push_back(run);
            run = 0;
        } else if (*it == 0.0f) {
            ++run;
        } else {
            return false;
        }
    }
    return true;
}

// The input goes and comes back (a loose headset, a profile switch): once
// for half a second, or thirty times in ten seconds. A loss is told while the
// input is away, the last state is always told (back: a move to it, the same
// input), the channel resumes within 100 ms of the input's return, and the
// recording keeps wall time.
TEST_P(PulseMicrophoneChurnTest, EachAbsenceIsToldAndCostsOnlyItsLength) {
    const ChurnCase& c = GetParam();
    constexpr float kLevel = 0.25f;
    const std::string remap =
        "load-module module-remap-source master=mic_sink.monitor source_name=mic "
        "format=float32le rate=48000 channels=2 source_properties=device.description=Mic";
    server_->pactl(loadInput("mic", "Mic"));
    server_->pactl("set-default-source mic");
    // The input's sound all along, played into its sink, which stays.
    const std::string sound =
        playInBackground(*server_, "mic-level", kLevel,
                         c.absences * (c.absentSeconds + c.presentSeconds) + 5, "mic_sink");

    Session s;
    s.collector->acceptAnyLengthUpTo(PulseCaptureStream::kMaxImmediateFrames);
    ASSERT_TRUE(std::holds_alternative<SourceListing>(fetchListing(*s.service)));
    CaptureFormat format;
    format.delivery = AudioDelivery::immediate;
    ASSERT_NO_FATAL_FAILURE(
        openAndStart(s, Source{Source::Kind::microphone, server_->sources().at("mic")}, format));
    ASSERT_TRUE(s.collector->waitForBlocks(2, 10s));
    std::this_thread::sleep_for(500ms);

    // Each absence as this test measures it: from before the unload is asked
    // for to after the input is back and the default again.
    std::vector<double> absences;
    for (int i = 0; i < c.absences; ++i) {
        const auto gone = Clock::now();
        server_->pactl(
            "unload-module $(pactl list short modules | grep 'source_name=mic ' | cut -f1)");
        std::this_thread::sleep_until(gone + std::chrono::duration<double>(c.absentSeconds));
        server_->pactl(remap);
        server_->pactl("set-default-source mic");  // as a session manager would
        const auto back = Clock::now();
        absences.push_back(std::chrono::duration<double>(back - gone).count());
        if (c.absences == 1) {
            // Told as it happened, before the input was back.
            const auto history = s.delegate->history();
            EXPECT_TRUE(!history.empty() && history[0].what == "stopped" && history[0].at < back);
        }
        std::this_thread::sleep_for(std::chrono::duration<double>(c.presentSeconds));
    }
    ASSERT_TRUE(s.delegate->waitForEvents(1));
    std::this_thread::sleep_for(500ms);
    const double behind = secondsBehindWallTime(*s.collector);
    ASSERT_NO_FATAL_FAILURE(stopSession(s));
    shell("pkill -f " + sound);

    const auto history = s.delegate->history();
    std::vector<size_t> runs;
    const bool onlyLevelAndSilence = silentRuns(*s.collector, kLevel, runs);
    const double longest = *std::max_element(absences.begin(), absences.end());
    const size_t longestRun = runs.empty() ? 0 : *std::max_element(runs.begin(), runs.end());
    RecordProperty("lines", std::to_string(history.size()));
    RecordProperty("silences", std::to_string(runs.size()));
    RecordProperty("longest_silence_beyond_absence",
                   std::to_string(static_cast<double>(longestRun) / 48000.0 - longest));
    RecordProperty("seconds_behind_wall_time", std::to_string(behind));

    // Lost and back, in turn; the last word is that it is back.
    ASSERT_FALSE(history.empty());
    EXPECT_LE(history.size(), 2u * absences.size());
    for (size_t i = 0; i < history.size(); ++i) {
        EXPECT_EQ(history[i].what, i % 2 == 0 ? "stopped" : "moved:Mic") << i;
    }
    EXPECT_EQ(history.back().what, "moved:Mic");
    // Silence for no longer than an absence and the 100 ms the channel has
    // to resume in; two absences run together would be longer than that.
    ASSERT_TRUE(onlyLevelAndSilence);
    EXPECT_LE(runs.size(), absences.size());
    for (const size_t run : runs) EXPECT_LE(static_cast<double>(run) / 48000.0, longest + 0.1);
    // Wall time, to within two and a half of the 20 ms fragments the server
    // sends a live stream: the least-late read at either end comes about a
    // fragment late at most.
    EXPECT_LT(std::abs(behind), 2.5 * PulseCaptureStream::kImmediateFragmentMs / 1000.0) << behind;
}

std::vector<ChurnCase> churnCases() {
    std::vector<ChurnCase> cases;
    for (const ServerCase& server : kServers) {
        cases.push_back(ChurnCase{"HalfASecondOn" + server.name, server.script, 1, 0.5, 0.5});
        cases.push_back(
            ChurnCase{"ThirtyShortOnesOn" + server.name, server.script, 30, 0.15, 0.18});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Absences, PulseMicrophoneChurnTest, testing::ValuesIn(churnCases()),
                         [](const testing::TestParamInfo<ChurnCase>& p) { return p.param.name; });

}  // namespace
}  // namespace marrowfen
