#include "base/process_reservations.h"

#include <malloc.h>
#include <pthread.h>

namespace marrowfen {

void limitReservations() {
    ::mallopt(M_ARENA_MAX, kMallocArenas);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0) return;
    if (::pthread_attr_setstacksize(&attributes, kThreadStackBytes) == 0) {
        ::pthread_setattr_default_np(&attributes);
    }
    ::pthread_attr_destroy(&attributes);
#endif
}

}  // namespace marrowfen
