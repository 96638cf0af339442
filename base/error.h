#pragma once

#include <cstdint>
#include <string>

namespace marrowfen {

// An error of the capture or audio services, or one of the recorder's own.
// Errors of a service pass through the recorder unchanged.
struct Error {
    std::string domain;
    int64_t code = 0;
    std::string description;

    // What the user sees after "Error: ". Our own errors show domain and code,
    // a service's error shows its own text.
    std::string userDescription() const;

    bool operator==(const Error&) const = default;
};

}  // namespace marrowfen
