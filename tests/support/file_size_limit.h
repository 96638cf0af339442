#pragma once

#include <sys/resource.h>

#include <csignal>

namespace marrowfen::testing {

// Files past RLIMIT_FSIZE fail to grow as on a full disk (EFBIG instead of
// ENOSPC, through the same short writes), without privileges. The limit and
// SIGXFSZ's disposition are the process's: restored when this goes.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limited = saved_;
        limited.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  private:
    struct rlimit saved_ {};
    void (*previous_)(int) = nullptr;
};

}  // namespace marrowfen::testing
