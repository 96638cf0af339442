#pragma once

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "capture/capture_stream.h"
#include "capture/source.h"

namespace marrowfen {

// An application's playback stream, and the output it plays to.
struct PlayingStream {
    PlayingApplication application;
    std::string output;  // the output's name, as in the listing's outputs
    bool operator==(const PlayingStream&) const = default;
};

// What a user can choose to record: the devices, and what plays now.
struct DeviceListing {
    SourceListing devices;
    std::vector<PlayingStream> applications;  // in the backend's order
};

using DeviceListingHandler = std::function<void(std::variant<DeviceListing, Error>)>;

}  // namespace marrowfen
