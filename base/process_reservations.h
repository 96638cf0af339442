#pragma once

#include <cstddef>

namespace marrowfen {

// The stack each thread made from now on gets: the recorder's threads run
// short call chains (queues, writers, the sound server's loop) and keep their
// buffers on the heap. The default (the stack limit, often 8 MiB) would
// reserve that much address space per thread.
constexpr size_t kThreadStackBytes = 256 * 1024;
// malloc arenas: each reserves 64 MiB of address space, and by default
// there may be eight per core.
constexpr int kMallocArenas = 2;

// Bounds what the process reserves, so that it starts and runs under an
// address-space limit. Call first in main, before any thread is made.
// Builds with a sanitizer keep the default stacks, which it needs.
void limitReservations();

}  // namespace marrowfen
