#pragma once

#include <functional>
#include <memory>
#include <variant>

#include "base/error.h"
#include "capture/capture_stream.h"
#include "capture/device_listing.h"
#include "capture/source.h"

namespace marrowfen {

using ListingHandler = std::function<void(std::variant<SourceListing, Error>)>;

// The capture seam: what the computer plays and hears, as sources to record.
// Every answer arrives exactly once, on a thread of the service, never on
// the thread that asked.
class CaptureService {
  public:
    virtual ~CaptureService() = default;
    // Whether this process may capture without asking.
    virtual bool mayCapture() = 0;
    // Asks the user to let this process capture; true when allowed.
    virtual bool askToCapture() = 0;
    virtual void listSources(ListingHandler done) = 0;
    // The sources and the applications playing now, for a person to choose
    // from.
    virtual void listDevices(DeviceListingHandler done) = 0;
    virtual std::shared_ptr<CaptureStream> openCapture(const Source& source,
                                                       const CaptureFormat& format,
                                                       std::weak_ptr<CaptureEvents> events) = 0;
};

}  // namespace marrowfen
