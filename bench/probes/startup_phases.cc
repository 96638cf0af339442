// Where a capture start spends its time on the server at hand: connecting,
// looking up the default sink, creating the record stream (which on PipeWire
// includes linking it), and the first fragment. Mirrors the steps the
// backend takes, with the same stream settings; prints each phase's median.
//
//   startup_phases [RUNS]

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// One measured start, shared by main and the loop's thread under the loop's lock, which the
// callbacks hold while they run. Each callback stamps its phase and starts the next:
// onContextState, onSink, onStreamState, onRead. finish then wakes main. The stamps are complete
// only if done is set and failed is not.
struct Run {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    pa_stream* stream = nullptr;
    std::string monitor;
    Clock::time_point begin, connected, lookedUp, ready, firstData;
    bool done = false;
    bool failed = false;
};

double ms(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Sets the flags before signalling, so main finds done already true when it wakes. The 0 means not
// to wait for main to take the signal.
void finish(Run* run, bool failed) {
    run->failed = failed;
    run->done = true;
    pa_threaded_mainloop_signal(run->loop, 0);
}

void onRead(pa_stream* stream, size_t, void* userdata) {
    auto* run = static_cast<Run*>(userdata);
    const void* data = nullptr;
    size_t bytes = 0;
    while (pa_stream_peek(stream, &data, &bytes) == 0 && bytes > 0) {
        // Only the first fragment is timed. Later ones are still dropped, or peek would keep
        // returning the same one and the loop would not end.
        if (!run->done) {
            run->firstData = Clock::now();
            finish(run, false);
        }
        pa_stream_drop(stream);
    }
}

void onStreamState(pa_stream* stream, void* userdata) {
    auto* run = static_cast<Run*>(userdata);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY) run->ready = Clock::now();
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
        std::fprintf(stderr, "stream: %s\n",
                     pa_strerror(pa_context_errno(pa_stream_get_context(stream))));
        finish(run, true);
    }
}

void onSink(pa_context* context, const pa_sink_info* info, int eol, void* userdata) {
    auto* run = static_cast<Run*>(userdata);
    if (eol == 0 && info != nullptr && info->monitor_source_name != nullptr) {
        // Copied because info is valid only during this call, while the stream is made in the
        // later end-of-list call.
        run->monitor = info->monitor_source_name;
        return;
    }
    if (eol == 0) return;
    // Still empty at the end of the list, or after an error, means no usable sink was reported.
    if (run->monitor.empty()) {
        std::fprintf(stderr, "no default sink\n");
        return finish(run, true);
    }
    run->lookedUp = Clock::now();
    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, 48000, 2};
    run->stream = pa_stream_new(context, "Output capture", &spec, nullptr);
    pa_stream_set_state_callback(run->stream, &onStreamState, run);
    pa_stream_set_read_callback(run->stream, &onRead, run);
    pa_buffer_attr attr{};
    // Room for 60 s, 23040000 bytes at 384000 bytes a second.
    attr.maxlength = static_cast<uint32_t>(pa_bytes_per_second(&spec) * 60);
    // These apply to playback only; the maximum value leaves them to the server.
    attr.tlength = attr.prebuf = attr.minreq = UINT32_MAX;
    // 1024 frames of 8 bytes, 8192 in all or about 21.3 ms, which the wait for the first data
    // includes.
    attr.fragsize = static_cast<uint32_t>(pa_frame_size(&spec) * 1024);
    pa_stream_connect_record(run->stream, run->monitor.c_str(), &attr, PA_STREAM_ADJUST_LATENCY);
}

void onContextState(pa_context* context, void* userdata) {
    auto* run = static_cast<Run*>(userdata);
    switch (pa_context_get_state(context)) {
        case PA_CONTEXT_READY:
            run->connected = Clock::now();
            // The server resolves this special name itself, which saves a separate request for the
            // default sink's name.
            pa_operation_unref(
                pa_context_get_sink_info_by_name(context, "@DEFAULT_SINK@", &onSink, run));
            return;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            finish(run, true);
            return;
        default:
            return;
    }
}

// Takes a copy, so sorting leaves the caller's order alone. An even count gives the upper of the
// two middle values, the sixth smallest of 10; no values give 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 10;
    std::vector<double> connect, lookup, create, first, total;
    // Each run builds its own loop and connection, so none profits from an earlier one.
    for (int i = 0; i < runs; ++i) {
        Run run;
        run.loop = pa_threaded_mainloop_new();
        pa_threaded_mainloop_start(run.loop);
        // Held from before the context exists, so callbacks can run only while main waits, as the
        // wait releases the lock. The clock starts after this, leaving the thread's creation out
        // of the figures.
        pa_threaded_mainloop_lock(run.loop);
        run.begin = Clock::now();
        run.context = pa_context_new(pa_threaded_mainloop_get_api(run.loop), "startup-phases");
        pa_context_set_state_callback(run.context, &onContextState, &run);
        pa_context_connect(run.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
        while (!run.done) pa_threaded_mainloop_wait(run.loop);
        if (run.stream != nullptr) {
            // The callbacks point to run on this stack, and our own disconnect would otherwise
            // call finish again.
            pa_stream_set_state_callback(run.stream, nullptr, nullptr);
            pa_stream_set_read_callback(run.stream, nullptr, nullptr);
            pa_stream_disconnect(run.stream);
            pa_stream_unref(run.stream);
        }
        pa_context_set_state_callback(run.context, nullptr, nullptr);
        pa_context_disconnect(run.context);
        pa_context_unref(run.context);
        // Must come before the stop, which waits for the loop's thread; that thread may itself
        // need the lock to end.
        pa_threaded_mainloop_unlock(run.loop);
        pa_threaded_mainloop_stop(run.loop);
        pa_threaded_mainloop_free(run.loop);
        // Tested before the stamps are used, since a failed run may have left some unset.
        if (run.failed) {
            std::fprintf(stderr, "run %d failed\n", i);
            return 1;
        }
        // Within a run these four phases add up to the total; their medians need not, as each may
        // come from a different run.
        connect.push_back(ms(run.begin, run.connected));
        lookup.push_back(ms(run.connected, run.lookedUp));
        create.push_back(ms(run.lookedUp, run.ready));
        first.push_back(ms(run.ready, run.firstData));
        total.push_back(ms(run.begin, run.firstData));
    }
    std::printf("median ms over %d runs:\n", runs);
    std::printf("  connect            %7.2f\n", median(connect));
    std::printf("  default sink info  %7.2f\n", median(lookup));
    std::printf("  stream to READY    %7.2f\n", median(create));
    std::printf("  READY to 1st data  %7.2f\n", median(first));
    std::printf("  total              %7.2f\n", median(total));
    return 0;
}
