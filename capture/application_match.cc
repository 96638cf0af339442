/*
 * Decides whether a playing application belongs in a capture, from the source's include and
 * exclude lists. applicationWanted applies the rules in order and checks list entries through
 * applicationMatches, which takes an entry as a process ID or as a name.
 */
#include "capture/application_match.h"

#include <algorithm>
#include <cctype>

namespace marrowfen {

namespace {

bool equalIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

bool allDigits(const std::string& text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool anyMatches(const std::vector<std::string>& names, const PlayingApplication& application) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& name) {
        return applicationMatches(application, name);
    });
}

}  // namespace

bool applicationMatches(const PlayingApplication& application, const std::string& name) {
    if (name.empty()) return false;
    // An all-digit entry is compared only as a PID, in text form: "42" matches PID 42, "042" does
    // not.
    if (allDigits(name)) {
        return application.pid > 0 && std::to_string(application.pid) == name;
    }
    return equalIgnoringCase(application.name, name) || equalIgnoringCase(application.binary, name);
}

bool applicationWanted(const Source& source, const PlayingApplication& application,
                       bool onDefaultOutput, int64_t ownPid) {
    if (application.pid != 0 && application.pid == ownPid) return false;
    // A non-empty include list decides alone: the exclude list and the default output no longer
    // count.
    if (!source.includedApps.empty()) return anyMatches(source.includedApps, application);
    return onDefaultOutput && !anyMatches(source.excludedApps, application);
}

}  // namespace marrowfen
