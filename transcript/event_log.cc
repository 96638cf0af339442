/*
 * Turns what happens in a recording into JSON objects, one for each event, and hands them to a
 * sink. An event method stamps the time with now_(), chains its fields onto an Object in the order
 * they should appear, and passes it to write(), which closes the text and gives it to out_.
 * Strings go through jsonString() and fractional numbers through fixed(). The state events share
 * here is keptAs_, guarded by mutex_: keptAs() sets it and stopped() reads it, so a new path must
 * be reported before the stop.
 */
#include "transcript/event_log.h"

#include <cmath>
#include <cstdio>
#include <ctime>

namespace marrowfen {

namespace {

// JSON has no NaN or infinity, so those become null, such as a level of minus infinity dB for pure
// silence. With three decimals 1.5 gives 1.500.
std::string fixed(double value, int decimals) {
    if (!std::isfinite(value)) return "null";
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// Length of the UTF-8 sequence at text[i], or 0 when it is not one.
size_t utf8Length(std::string_view text, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    size_t length = 0;
    uint32_t least = 0;
    // 0x80 to 0xBF only continue a sequence, and 0xC0 and 0xC1 could only begin overlong forms, so
    // two-byte leads start at 0xC2.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        least = 0x10000;
    } else {
        return 0;
    }
    // Keeps the loop below from reading past the end when the text stops in mid-sequence.
    if (i + length > text.size()) return 0;
    // The shift leaves the lead's payload bits: 0x1F, 0x0F or 0x07 for two, three or four bytes.
    // For C3 A9 that is 3, then 3 << 6 | 0x29 gives 0xE9.
    uint32_t code = lead & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (byte(i + k) & 0x3F);
    }
    // Well-formed bytes can still carry a bad code: E0 80 80 is an overlong 0, ED A0 80 is the
    // surrogate 0xD800, and F4 90 80 80 is 0x110000, past the last code point.
    if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return length;
}

}  // namespace

std::string jsonString(std::string_view text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            const size_t length = utf8Length(text, i);
            if (length == 0) {
                // Replaces one byte and tries again at the next, so valid text after a bad byte
                // survives. A cut-off E2 82 at the end becomes two replacements.
                out += "\\ufffd";
                ++i;
            } else {
                out.append(text.substr(i, length));
                i += length;
            }
            continue;
        }
        ++i;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char escape[8];
                    std::snprintf(escape, sizeof escape, "\\u%04x", c);
                    out += escape;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

// One event's object, its fields in the order added.
class EventLog::Object {
  public:
    // The brace stays open until take(). With event and t always present, each later field can
    // simply begin with a comma.
    Object(std::string_view event, double t) {
        text_ = "{\"event\":" + jsonString(event) + ",\"t\":" + fixed(t, 3);
    }
    // The value goes in as it is, so callers must pass finished JSON; only the key is quoted here.
    Object& raw(std::string_view key, std::string_view json) {
        text_ += ',' + jsonString(key) + ':';
        text_ += json;
        return *this;
    }
    Object& text(std::string_view key, std::string_view value) {
        return raw(key, jsonString(value));
    }
    Object& integer(std::string_view key, int64_t value) { return raw(key, std::to_string(value)); }
    Object& number(std::string_view key, double value, int decimals) {
        return raw(key, fixed(value, decimals));
    }
    Object& flag(std::string_view key, bool value) { return raw(key, value ? "true" : "false"); }
    Object& texts(std::string_view key, const std::vector<std::string>& values) {
        std::string list = "[";
        for (const std::string& value : values) {
            if (list.size() > 1) list += ',';
            list += jsonString(value);
        }
        return raw(key, list + "]");
    }
    Object& numbers(std::string_view key, std::span<const float> values, int decimals) {
        std::string list = "[";
        for (const float value : values) {
            // The opening bracket is one character, so a longer list already holds a value and
            // needs a comma. No values give [], and a non-finite one becomes null, keeping the
            // others in their places.
            if (list.size() > 1) list += ',';
            list += fixed(value, decimals);
        }
        return raw(key, list + "]");
    }
    // The file, or "stream": true.
    Object& output(const std::optional<std::string>& path) {
        return path ? text("path", *path) : flag("stream", true);
    }
    // Moves the text out, so an object can be taken only once.
    std::string take() { return std::move(text_) + "}"; }

  private:
    std::string text_;
};

void EventLog::write(Object&& object, JsonLineSink::Kind kind) {
    out_.writeObject(object.take(), kind);
}

std::string EventLog::wallClockText(int64_t millisecondsSinceEpoch) {
    // Division truncates toward zero, so a negative remainder takes one second off and the
    // milliseconds stay within 0 to 999. For -1 that is second -1 and 999 ms, or
    // 1969-12-31T23:59:59.999Z.
    const int64_t seconds = millisecondsSinceEpoch / 1000 - (millisecondsSinceEpoch % 1000 < 0);
    const auto milliseconds = static_cast<int>(millisecondsSinceEpoch - seconds * 1000);
    const auto time = static_cast<std::time_t>(seconds);
    std::tm utc{};
    ::gmtime_r(&time, &utc);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, milliseconds);
    return text;
}

void EventLog::ready(const Settings& s) {
    Object o("ready", now_());
    o.text("mode", s.mode).output(s.path);
    o.integer("rate", std::lround(s.rate)).integer("channels", s.channels);
    o.number("gain", s.gain, 3).flag("hq", s.hq).text("microphone", s.microphone);
    if (!s.microphoneDevice.empty()) o.text("microphone_device", s.microphoneDevice);
    o.texts("applications", s.applications).texts("excluded_applications", s.excludedApplications);
    write(std::move(o.integer("timeout", s.timeoutSeconds)));
}

void EventLog::started(std::string_view wallClock, double rate, uint32_t channels,
                       const std::optional<std::string>& path) {
    Object o("started", now_());
    o.text("wall_clock", wallClock)
        .integer("rate", std::lround(rate))
        .integer("channels", channels);
    write(std::move(o.output(path)));
}

void EventLog::level(int64_t frame, std::span<const float> peakDbfs,
                     std::span<const float> rmsDbfs) {
    Object o("level", now_());
    o.integer("frame", frame).numbers("peak_dbfs", peakDbfs, 2).numbers("rms_dbfs", rmsDbfs, 2);
    // Alone among the events here, this one asks for the droppable kind.
    write(std::move(o), JsonLineSink::Kind::droppable);
}

void EventLog::lost(int64_t frame, double seconds, std::string_view source) {
    Object o("lost", now_());
    write(
        std::move(o.integer("frame", frame).number("seconds", seconds, 3).text("source", source)));
}

void EventLog::streamDropped(int64_t frame, int64_t frames) {
    Object o("stream_dropped", now_());
    write(std::move(o.integer("frame", frame).integer("frames", frames)));
}

void EventLog::stopped(int64_t frames, const std::optional<std::string>& path) {
    std::optional<std::string> finalPath = path;
    {
        std::lock_guard lock(mutex_);
        // A kept path replaces only a given one, so a recording without a path still reports
        // "stream": true. The lock ends before the write, so the sink is not called with mutex_
        // held.
        if (path && keptAs_) finalPath = keptAs_;
    }
    Object o("stopped", now_());
    write(std::move(o.integer("frames", frames).output(finalPath)));
}

void EventLog::error(std::string_view message) {
    // The chain returns a plain reference, which needs std::move to bind to write(). The temporary
    // lives until the whole statement ends.
    write(std::move(Object("error", now_()).text("message", message)));
}

void EventLog::fileOpened(std::string_view path) {
    write(std::move(Object("file_opened", now_()).text("path", path)));
}

void EventLog::writeError(std::string_view message, int64_t repeated) {
    Object o("write_error", now_());
    o.text("message", message);
    if (repeated > 0) o.integer("repeated", repeated);
    write(std::move(o));
}

void EventLog::readerGone() {
    write(Object("reader_gone", now_()));
}

void EventLog::captureError(std::string_view message) {
    write(std::move(Object("capture_error", now_()).text("message", message)));
}

void EventLog::moved(std::string_view device) {
    write(std::move(Object("moved", now_()).text("device", device)));
}

void EventLog::resumed() {
    write(Object("resumed", now_()));
}

void EventLog::applicationAdded(std::string_view name, std::string_view binary, int64_t pid) {
    Object o("application_added", now_());
    write(std::move(o.text("name", name).text("binary", binary).integer("pid", pid)));
}

void EventLog::applicationRemoved(std::string_view name, int64_t pid) {
    write(std::move(Object("application_removed", now_()).text("name", name).integer("pid", pid)));
}

void EventLog::applicationMissing(std::string_view name) {
    write(std::move(Object("application_missing", now_()).text("name", name)));
}

void EventLog::microphoneMoved(std::string_view device) {
    write(std::move(Object("microphone_moved", now_()).text("device", device)));
}

void EventLog::microphoneLost() {
    write(Object("microphone_lost", now_()));
}

void EventLog::microphoneBack(std::string_view device) {
    write(std::move(Object("microphone_back", now_()).text("device", device)));
}

void EventLog::stopping() {
    write(Object("stopping", now_()));
}

// Stores the path before writing the event, so a stop reported after this event already names the
// new file.
void EventLog::keptAs(std::string_view path) {
    {
        std::lock_guard lock(mutex_);
        keptAs_ = std::string(path);
    }
    write(std::move(Object("kept_as", now_()).text("path", path)));
}

}  // namespace marrowfen
