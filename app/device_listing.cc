/*
 * Recognises the request for a device listing, fetches the listing from the capture service and
 * writes it out as JSON text. listDevicesAsJson turns the service's callback into a blocking wait
 * with a limit, then hands the result to deviceListingJson. The JSON is built by appending to one
 * string, with no JSON library, so commas and brackets depend on the order of the appends. Names
 * and other text from the server go through appendString, which escapes them and replaces
 * malformed UTF-8.
 */
#include "app/device_listing.h"

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace marrowfen {

namespace {

// Bytes after a lead byte, or -1 for a byte no character starts with.
int continuationBytes(unsigned char lead) {
    // 0xc0 and 0xc1 could only start overlong forms, and 0xf5 and up would pass U+10FFFF, so they
    // get -1 just as the continuation bytes 0x80 to 0xbf do.
    if (lead < 0x80) return 0;
    if (lead >= 0xc2 && lead <= 0xdf) return 1;
    if (lead >= 0xe0 && lead <= 0xef) return 2;
    if (lead >= 0xf0 && lead <= 0xf4) return 3;
    return -1;
}

// The length of the well-formed character at text[i], or 0.
size_t characterAt(std::string_view text, size_t i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const int more = continuationBytes(lead);
    if (more <= 0) return more == 0 ? 1 : 0;
    // The last byte needed is text[i + more]. For "a\xc3" at i = 1, 1 + 1 >= 2, so the cut
    // character is refused before anything is read past the end.
    if (i + static_cast<size_t>(more) >= text.size()) return 0;
    // The mask keeps the lead's payload bits: 0x1f, 0x0f or 0x07 for 1, 2 or 3 following bytes.
    // For c3 a9 that leaves 3, and the loop makes (3 << 6) | 0x29 = 0xe9.
    uint32_t code = lead & (0x3fu >> more);
    for (int k = 1; k <= more; ++k) {
        const auto next = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
        if ((next & 0xc0) != 0x80) return 0;
        code = (code << 6) | (next & 0x3fu);
    }
    // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8.
    static constexpr uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
    if (code < kLeast[more] || (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff) return 0;
    return static_cast<size_t>(more) + 1;
}

void appendString(std::string& out, std::string_view text) {
    out += '"';
    for (size_t i = 0; i < text.size();) {
        const char c = text[i];
        const size_t length = characterAt(text, i);
        if (length == 0) {
            out += "\\ufffd";
            // Only one byte is skipped, so the bytes after a bad lead are judged afresh: e2 80
            // before an x gives two replacements and keeps the x.
            ++i;
            continue;
        }
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            // Backslash, u, four digits and the terminator take 7 of the 8 bytes. c is below 0x80
            // here, so widening it cannot extend a sign.
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(c));
            out += escape;
        } else {
            out.append(text.substr(i, length));
        }
        i += length;
    }
    out += '"';
}

// The key is written without escaping, so it must be plain text.
void appendDevices(std::string& out, const char* key, const std::vector<Device>& devices,
                   std::optional<uint32_t> defaultId) {
    out += "  \"";
    out += key;
    out += "\": [";
    for (size_t i = 0; i < devices.size(); ++i) {
        out += i == 0 ? "\n    {\"id\": " : ",\n    {\"id\": ";
        appendString(out, devices[i].name);
        out += ", \"description\": ";
        appendString(out, devices[i].description);
        // Ids are compared, not positions. Without a default, or with one that is not in this
        // list, each entry says false.
        out += defaultId && *defaultId == devices[i].id ? ", \"default\": true}"
                                                        : ", \"default\": false}";
    }
    out += devices.empty() ? "]" : "\n  ]";
}

}  // namespace

bool devicesRequested(const std::vector<std::string>& arguments) {
    for (size_t i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == "--list-devices") return true;
    }
    return false;
}

std::string deviceListingJson(const DeviceListing& listing) {
    std::string out = "{\n";
    appendDevices(out, "outputs", listing.devices.outputs, listing.devices.defaultOutput);
    out += ",\n";
    appendDevices(out, "inputs", listing.devices.inputs, listing.devices.defaultInput);
    out += ",\n  \"applications\": [";
    const auto& applications = listing.applications;
    for (size_t i = 0; i < applications.size(); ++i) {
        const PlayingApplication& application = applications[i].application;
        out += i == 0 ? "\n    {\"name\": " : ",\n    {\"name\": ";
        appendString(out, application.name);
        out += ", \"binary\": ";
        appendString(out, application.binary);
        // A stream that names no process has none, never process 0.
        out += ", \"pid\": ";
        out += application.pid > 0 ? std::to_string(application.pid) : "null";
        out += ", \"output\": ";
        appendString(out, applications[i].output);
        out += '}';
    }
    out += applications.empty() ? "]\n}\n" : "\n  ]\n}\n";
    return out;
}

std::variant<std::string, Error> listDevicesAsJson(CaptureService& capture,
                                                   std::chrono::milliseconds limit) {
    struct Answer {
        std::mutex mutex;
        std::condition_variable arrived;
        std::optional<std::variant<DeviceListing, Error>> value;  // mutex
    };
    // Shared: an answer later than the limit finds it still there.
    auto answer = std::make_shared<Answer>();
    // The mutex is not held during this call, so a callback that runs before it returns can still
    // lock it.
    capture.listDevices([answer](std::variant<DeviceListing, Error> value) {
        std::lock_guard lock(answer->mutex);
        // The first answer stays; a second one would otherwise replace a value the waiter may be
        // using.
        if (!answer->value) answer->value = std::move(value);
        answer->arrived.notify_all();
    });
    std::unique_lock lock(answer->mutex);
    // The predicate covers an answer that came before the wait began, as well as spurious
    // wake-ups.
    if (!answer->arrived.wait_for(lock, limit, [&] { return answer->value.has_value(); })) {
        return Error{"Devices", 3,
                     "The sound server did not answer for its devices; is it running?"};
    }
    if (auto* error = std::get_if<Error>(&*answer->value)) return *error;
    return deviceListingJson(std::get<DeviceListing>(*answer->value));
}

}  // namespace marrowfen
