#pragma once

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "capture/capture_service.h"
#include "capture/device_listing.h"

namespace marrowfen {

// "--list-devices", exactly, anywhere after the program's name, even where
// an option's value is expected: a listing never records.
bool devicesRequested(const std::vector<std::string>& arguments);

// The listing as one JSON object, one device or application a line:
//   {"outputs": [{"id", "description", "default"}], "inputs": [...],
//    "applications": [{"name", "binary", "pid" (null when none), "output"}]}
// An id is the device's name, as --device and --mic-device take it. Text
// from the server that is not UTF-8 has U+FFFD in place of each bad byte.
std::string deviceListingJson(const DeviceListing& listing);

// Asks capture for the listing and waits for it, at most limit: the JSON,
// or why there is none.
std::variant<std::string, Error> listDevicesAsJson(CaptureService& capture,
                                                   std::chrono::milliseconds limit);

}  // namespace marrowfen
