#include "app/process_exit.h"

#include <unistd.h>
#include <cstdio>
#include <mutex>

namespace marrowfen {

void exitProcess(int status) {
    static std::mutex once;
    once.lock();  // never released: a second caller waits here for the end
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

}  // namespace marrowfen
