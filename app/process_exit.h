#pragma once

namespace marrowfen {

// Ends the process with status, once: the first caller, from whichever
// thread, flushes what is buffered and exits without running static
// destructors under threads that still work; any later caller blocks until
// the process is gone.
[[noreturn]] void exitProcess(int status);

}  // namespace marrowfen
