// What recording the output to a file costs a client at the least, for
// capture_bench.sh and contenders_bench.py to set beside the recorder and the
// other tools: it takes the default sink's monitor as the recorder asks for
// it (float32, the sink's rate and channels, ADJUST_LATENCY; 100 ms
// fragments as the file modes ask, or FRAGMENT_MS), keeps the first channel
// and writes it with a WAV header rewritten after each write, one write a
// fragment. No mixing, no resampling, no threads: one plain main loop.
//
//   capture_floor OUT.wav [FRAGMENT_MS]      runs until SIGTERM or SIGINT
#include <fcntl.h>
#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// State that main and the callbacks share through their userdata pointers, all on the one loop.
// The chain is context ready, server info, sink info, record stream; then onRead fills held and
// writeHeld empties it into the file. Until onSinkInfo has run, rate and channels are 0 and stream
// is null. dataBytes counts the sample bytes written so far without the header, so it also gives
// the place of the next write.
struct Floor {
    pa_mainloop* loop = nullptr;
    pa_stream* stream = nullptr;
    int fd = -1;
    uint32_t rate = 0;
    uint32_t channels = 0;
    uint32_t fragmentMs = 100;
    std::vector<float> held;  // the first channel, until a write is due
    uint64_t dataBytes = 0;
    bool failed = false;
};

constexpr size_t kHeaderBytes = 44;

// Low byte first, as RIFF wants whatever the host's order: 0x1234 becomes 34 12.
void put16(uint8_t* at, uint16_t v) {
    at[0] = static_cast<uint8_t>(v);
    at[1] = static_cast<uint8_t>(v >> 8);
}

void put32(uint8_t* at, uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A float mono WAV header that counts dataBytes.
void header(uint8_t* h, uint32_t rate, uint64_t dataBytes) {
    // Both size fields have 32 bits and the RIFF one is 36 larger, so the cap keeps 36 + data from
    // wrapping. For 19200 bytes of samples the fields hold 19236 and 19200.
    const auto data = static_cast<uint32_t>(std::min<uint64_t>(dataBytes, 0xffffffffu - 36));
    std::memcpy(h, "RIFF", 4);
    put32(h + 4, 36 + data);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    put16(h + 20, 3);  // IEEE float
    put16(h + 22, 1);
    put32(h + 24, rate);
    put32(h + 28, rate * 4);
    put16(h + 32, 4);
    put16(h + 34, 32);
    std::memcpy(h + 36, "data", 4);
    put32(h + 40, data);
}

// Loops because pwrite may take only part of the buffer. An interrupted call is repeated from the
// same place, and a return of 0 counts as failure, so the loop cannot spin without progress.
bool writeAt(int fd, const void* bytes, size_t size, off_t at) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, p, size, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
        at += n;
    }
    return true;
}

void writeHeld(Floor& f) {
    if (f.held.empty() || f.failed) return;
    const size_t bytes = f.held.size() * sizeof(float);
    uint8_t h[kHeaderBytes];
    header(h, f.rate, f.dataBytes + bytes);
    // Samples go in first, after the 44 header bytes and what is already there, and only then the
    // header that counts them. In the other order, a failure between the two would leave a header
    // that promises samples the file lacks.
    if (!writeAt(f.fd, f.held.data(), bytes, static_cast<off_t>(kHeaderBytes + f.dataBytes)) ||
        !writeAt(f.fd, h, sizeof h, 0)) {
        std::fprintf(stderr, "capture_floor: write failed: %s\n", std::strerror(errno));
        // Stays set, so the last writeHeld in main does nothing and main returns 1.
        f.failed = true;
        pa_mainloop_quit(f.loop, 1);
        return;
    }
    f.dataBytes += bytes;
    f.held.clear();
}

void onRead(pa_stream* stream, size_t, void* userdata) {
    auto& f = *static_cast<Floor*>(userdata);
    for (;;) {
        const void* data = nullptr;
        size_t bytes = 0;
        // Zero bytes means the queue is empty, and then there is nothing to drop.
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) break;
        // Samples are interleaved: 38400 bytes of stereo float are 4800 frames of 8 bytes.
        const size_t frames = bytes / (sizeof(float) * f.channels);
        if (data != nullptr) {
            const auto* samples = static_cast<const float*>(data);
            for (size_t i = 0; i < frames; ++i) f.held.push_back(samples[i * f.channels]);
        } else {
            // Null data with a length is a hole in the stream. Silence of the same length keeps
            // later samples at their right time.
            f.held.insert(f.held.end(), frames, 0.0f);
        }
        // Needed for holes too: peek returns the same fragment until it is dropped.
        pa_stream_drop(stream);
    }
    // At 48000 Hz and 100 ms a write is due from 4800 samples on. The test follows the loop, so
    // one callback writes at most once, however many fragments were queued.
    if (f.held.size() >= f.rate * f.fragmentMs / 1000) writeHeld(f);
}

void onStreamState(pa_stream* stream, void* userdata) {
    auto& f = *static_cast<Floor*>(userdata);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
        std::fprintf(stderr, "capture_floor: the capture ended\n");
        pa_mainloop_quit(f.loop, 1);
    }
}

void onSinkInfo(pa_context* context, const pa_sink_info* info, int eol, void* userdata) {
    auto& f = *static_cast<Floor*>(userdata);
    // The end of the list arrives as a further call with a null info, so eol has to be tested
    // before info.
    if (eol != 0 || f.stream != nullptr) return;
    if (info == nullptr) {
        pa_mainloop_quit(f.loop, 1);
        return;
    }
    // The sink's own rate and channels: the server converts nothing.
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, info->sample_spec.rate, info->sample_spec.channels};
    f.rate = spec.rate;
    f.channels = spec.channels;
    // Room for one second, so fragments well below that need no reallocation while capturing.
    f.held.reserve(f.rate);
    f.stream = pa_stream_new(context, "capture floor", &spec, nullptr);
    pa_stream_set_read_callback(f.stream, onRead, &f);
    pa_stream_set_state_callback(f.stream, onStreamState, &f);
    pa_buffer_attr attr;
    // All bits set asks for the server's default in each field; only fragsize is then given, 38400
    // bytes for 100 ms of stereo at 48000 Hz.
    std::memset(&attr, 0xff, sizeof attr);
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(f.fragmentMs * PA_USEC_PER_MSEC, &spec));
    if (pa_stream_connect_record(f.stream, info->monitor_source_name, &attr,
                                 PA_STREAM_ADJUST_LATENCY) < 0) {
        pa_mainloop_quit(f.loop, 1);
    }
}

void onServerInfo(pa_context* context, const pa_server_info* info, void* userdata) {
    auto& f = *static_cast<Floor*>(userdata);
    if (info == nullptr || info->default_sink_name == nullptr) {
        pa_mainloop_quit(f.loop, 1);
        return;
    }
    // Gives up only our reference; the request goes on and onSinkInfo still gets its answer.
    pa_operation_unref(
        pa_context_get_sink_info_by_name(context, info->default_sink_name, onSinkInfo, &f));
}

void onContextState(pa_context* context, void* userdata) {
    auto& f = *static_cast<Floor*>(userdata);
    switch (pa_context_get_state(context)) {
        case PA_CONTEXT_READY:
            pa_operation_unref(pa_context_get_server_info(context, onServerInfo, &f));
            return;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            std::fprintf(stderr, "capture_floor: no sound server\n");
            pa_mainloop_quit(f.loop, 1);
            return;
        default:
            return;
    }
}

// The loop calls this as an ordinary event, not inside the signal handler, so it cannot cut into a
// write half way. Status 0 makes a signal the normal end.
void onSignal(pa_mainloop_api*, pa_signal_event*, int, void* userdata) {
    pa_mainloop_quit(static_cast<Floor*>(userdata)->loop, 0);
}

}  // namespace

int main(int argc, char** argv) {
    Floor f;
    bool usable = argc == 2 || argc == 3;
    if (argc == 3) {
        char* end = nullptr;
        const unsigned long ms = std::strtoul(argv[2], &end, 10);
        // Rejects empty text, trailing characters such as 100ms, and 0. A negative number wraps to
        // a huge unsigned one and fails the upper limit.
        usable = end != argv[2] && *end == '\0' && ms > 0 && ms <= 10000;
        f.fragmentMs = static_cast<uint32_t>(ms);
    }
    if (!usable) {
        std::fprintf(stderr, "usage: capture_floor OUT.wav [FRAGMENT_MS]\n");
        return 2;
    }
    f.fd = ::open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (f.fd < 0) {
        std::fprintf(stderr, "capture_floor: cannot create %s: %s\n", argv[1],
                     std::strerror(errno));
        return 1;
    }
    f.loop = pa_mainloop_new();
    pa_mainloop_api* api = pa_mainloop_get_api(f.loop);
    pa_signal_init(api);
    pa_signal_new(SIGTERM, onSignal, &f);
    pa_signal_new(SIGINT, onSignal, &f);
    pa_context* context = pa_context_new(api, "capture floor");
    pa_context_set_state_callback(context, onContextState, &f);
    if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        std::fprintf(stderr, "capture_floor: no sound server\n");
        return 1;
    }
    int status = 0;
    pa_mainloop_run(f.loop, &status);
    // Writes the rest that had not reached a full fragment. If no audio came at all, the file
    // stays empty, without even a header.
    writeHeld(f);
    // Cleared first, since our own disconnect also ends in TERMINATED and would be reported as a
    // lost server.
    pa_context_set_state_callback(context, nullptr, nullptr);
    if (f.stream != nullptr) {
        pa_stream_set_state_callback(f.stream, nullptr, nullptr);
        pa_stream_disconnect(f.stream);
        pa_stream_unref(f.stream);
    }
    pa_context_disconnect(context);
    pa_context_unref(context);
    pa_signal_done();
    pa_mainloop_free(f.loop);
    ::close(f.fd);
    // A failure in that last write comes after the loop has returned its status, so failed is
    // checked as well.
    return f.failed ? 1 : status;
}
