#pragma once

namespace marrowfen {

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no descriptor made later (a file, a sound server's wake-up pipe) takes the
// number and receives what is meant for standard input, output or error.
// Call first thing in main, before anything opens a descriptor. False if one
// could not be opened.
bool openClosedStandardDescriptors();

}  // namespace marrowfen
