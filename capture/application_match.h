#pragma once

#include <cstdint>
#include <string>

#include "capture/capture_stream.h"
#include "capture/source.h"

namespace marrowfen {

// Whether name picks the application: its name or binary, ignoring case,
// or, when name is all digits, its process id.
bool applicationMatches(const PlayingApplication& application, const std::string& name);

// Whether an application capture of source mixes this stream: with
// included names, a stream of one of them on any output; otherwise a stream
// on the default output of none of the excluded ones. The recorder's own
// process never counts.
bool applicationWanted(const Source& source, const PlayingApplication& application,
                       bool onDefaultOutput, int64_t ownPid);

}  // namespace marrowfen
