#pragma once

#include <pulse/pulseaudio.h>

#include <memory>

#include "capture/capture_stream.h"
#include "capture/device_listing.h"
#include "dispatch/serial_queue.h"

namespace marrowfen {

// A playback stream's application as its player names it; a pid that is
// missing or not a plain positive number is none (0): PipeWire's own
// clients carry none.
PlayingApplication applicationOf(const pa_proplist* properties);

// Completes a listing with the applications playing now: the server's sink
// inputs, each with the name of the sink it plays to (one on a sink that is
// not in the listing came or moved since, and is left out). Answers once,
// on answers. Needs the loop lock.
void listPlayingStreams(pa_context* context, SourceListing devices,
                        std::shared_ptr<SerialQueue> answers, DeviceListingHandler done);

}  // namespace marrowfen
