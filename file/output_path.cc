/*
 * Turns an output path into a directory held open and a name in it, and creates, names, moves and
 * removes files there. Calls resolve names against the descriptor in Directory, so the directory
 * meant stays the same from prepareOutputPath() to the final rename. makePartial() hands out a
 * file still being written, link() or moveIfFree() gives it its name, and moveToFreeName() tries
 * numbered names when the first is taken. creationError() turns the errno of such a step into
 * advice for the user.
 */
#include "file/output_path.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

namespace marrowfen::files {

namespace {

Error described(const std::string& path, int err, const std::string& text) {
    return Error{"posix", err, "cannot create " + path + ": " + text};
}

const char* kindOf(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// Eight letters or digits nobody else is likely to pick.
std::string randomSuffix() {
    static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    uint8_t random[8] = {};
    // A failed or short getrandom falls back to the clock mixed with the process id, so that two
    // processes at the same tick start from different bytes; the 8 bytes of mix fill the array
    // exactly.
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        const uint64_t mix =
            static_cast<uint64_t>(now) * 0x9E3779B97F4A7C15ull ^ static_cast<uint64_t>(::getpid());
        std::memcpy(random, &mix, sizeof random);
    }
    std::string suffix;
    // sizeof counts the closing NUL, so the divisor is 37 - 1 = 36 and the NUL is never picked; a
    // byte of 200 gives 200 % 36 = 20, the letter u.
    for (uint8_t r : random) suffix += kAlphabet[r % (sizeof kAlphabet - 1)];
    return suffix;
}

// Linking and renaming keep the mode, so the finished output has it too.
constexpr mode_t kPrivateMode = 0600;

}  // namespace

// err stays in the code of the Error whichever text is chosen, so a caller can pass it on to be
// worded again for another path.
Error creationError(const std::string& path, const std::string& directory, int err) {
    switch (err) {
        case ENOENT: {
            // A directory that is there and still gives ENOENT takes no new
            // files (/proc and the like make their own entries).
            struct stat st {};
            if (::stat(directory.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
                return described(path, err,
                                 "the directory " + directory +
                                     " does not take new files (a virtual file system such as "
                                     "/proc); choose another --out path");
            }
            return described(path, err,
                             "the directory " + directory +
                                 " does not exist; create it or choose another --out path");
        }
        case ENOTDIR:
            return described(
                path, err,
                "part of " + directory + " is not a directory; choose another --out path");
        case EACCES:
        case EPERM:
            return described(path, err,
                             "permission denied in " + directory +
                                 "; choose a directory you may write to with --out");
        case EROFS:
            return described(path, err,
                             "the file system is read-only; choose a writable location with --out");
        case ENAMETOOLONG:
            return described(path, err, "the name is too long; choose a shorter --out path");
        case ENOSPC:
        case EDQUOT:
            return described(path, err,
                             "no space left on the device; free some space or choose another "
                             "--out path");
        case ELOOP:
            return described(
                path, err,
                "too many symbolic links in " + directory + "; choose another --out path");
        case EEXIST:
            return described(path, err, "another file appeared there meanwhile; try again");
        default:
            return described(path, err, std::strerror(err));
    }
}

std::variant<OutputPath, Error> splitOutputPath(const std::string& path) {
    if (path.empty()) {
        return Error{"posix", EINVAL,
                     "cannot create the output file: the path is empty; pass a file name "
                     "with --out"};
    }
    const auto slash = path.find_last_of('/');
    OutputPath split;
    if (slash == std::string::npos) {
        split = {".", path};
    } else {
        // out/take.flac gives out and take.flac. For /take.flac the part before the slash is
        // empty, so the root is kept as /.
        split = {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
    }
    // A path ending in a slash, such as out/, leaves an empty name.
    if (split.name.empty() || split.name == "." || split.name == "..") {
        return described(path, EISDIR,
                         "it names a directory, not a file; choose a file name with --out");
    }
    return split;
}

std::variant<Directory, Error> Directory::open(const std::string& path,
                                               const std::string& forFile) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return creationError(forFile, path, errno);
    return Directory(fd, path);
}

// The source is left with -1, so its destructor does not close the descriptor now held here.
Directory::Directory(Directory&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

Directory& Directory::operator=(Directory&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        path_ = std::move(other.path_);
    }
    return *this;
}

Directory::~Directory() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<FileIdentity> Directory::identify(const std::string& name) const {
    struct stat st {};
    // A symbolic link is not followed and so counts as no regular file, even when it points at
    // one.
    if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    return FileIdentity{st.st_dev, st.st_ino};
}

std::optional<Error> Directory::replace(const std::string& from, const FileIdentity& id,
                                        const std::string& to, const std::string& displayTo) const {
    // Only the file this run wrote may take the place of the output.
    if (identify(from) != id) {
        return Error{"posix", ENOENT,
                     "cannot move to " + displayTo + ": the temporary file " + from + " in " +
                         path_ + " was replaced or removed by someone else"};
    }
    if (::renameat(fd_, from.c_str(), fd_, to.c_str()) != 0) {
        const int err = errno;
        return Error{"posix", err, "cannot move to " + displayTo + ": " + std::strerror(err)};
    }
    // Make the new name itself survive a power loss.
    ::fsync(fd_);
    return std::nullopt;
}

void Directory::removeIfSame(const std::string& name, const FileIdentity& id) const {
    if (identify(name) == id) ::unlinkat(fd_, name.c_str(), 0);
}

bool Directory::holds(const std::string& name) const {
    struct stat st {};
    // Any failure but ENOENT counts as taken: the name may be in use, and the caller only has to
    // try another.
    return ::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

int Directory::moveIfFree(const std::string& from, const std::string& to) const {
    // The kernel checks and renames in one step, so no file can slip in between as it could after
    // a holds() call.
    if (::renameat2(fd_, from.c_str(), fd_, to.c_str(), RENAME_NOREPLACE) == 0) {
        ::fsync(fd_);
        return 0;
    }
    // EEXIST leaves here, with from untouched. In the fallback from is unlinked only after the
    // link has worked, so the file is not without a name in between.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the flag: a link never replaces anything.
    if (::linkat(fd_, from.c_str(), fd_, to.c_str(), 0) != 0) return errno;
    ::unlinkat(fd_, from.c_str(), 0);
    ::fsync(fd_);
    return 0;
}

std::string Directory::freshPartialName() const {
    for (int attempt = 0;; ++attempt) {
        std::string name = kPartialPrefix + randomSuffix();
        // Nothing reserves the name, so the caller must still use a call that fails on a taken
        // one. The 101st name is returned even if taken, which ends the loop.
        if (!holds(name) || attempt >= 100) return name;
    }
}

std::variant<Directory::Partial, Error> Directory::makePartial(bool unnamed) const {
    if (unnamed) {
        // O_EXCL is left out on purpose of the flags, as with O_TMPFILE it would forbid linking
        // the file in later.
        const int fd = ::openat(fd_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, kPrivateMode);
        if (fd >= 0) {
            // Locked like a named one: once it is linked in under a partial's
            // name, another recorder's sweep of this directory must see that
            // its writer lives.
            ::flock(fd, LOCK_EX | LOCK_NB);
            return Partial{fd, ""};
        }
        // Any other failure would hit a named file just the same.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL && errno != ENOENT) {
            return creationError(path_ + "/(unnamed)", path_, errno);
        }
    }
    for (int attempt = 0;; ++attempt) {
        std::string name = kPartialPrefix + randomSuffix();
        // O_CREAT with O_EXCL tests and takes the name in one step, so a clash shows as EEXIST and
        // a new suffix is tried, up to 100 times; other errors end it at once.
        const int fd = ::openat(fd_, name.c_str(),
                                O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateMode);
        if (fd < 0) {
            if (errno == EEXIST && attempt < 100) continue;
            return creationError(path_ + "/" + name, path_, errno);
        }
        // Held until the descriptor closes, the process's end included.
        ::flock(fd, LOCK_EX | LOCK_NB);
        return Partial{fd, std::move(name)};
    }
}

std::optional<Error> Directory::link(int fd, const std::string& name) const {
    char proc[64];
    std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
    // For fd 7 the name is /proc/self/fd/7, a link that must be followed: without
    // AT_SYMLINK_FOLLOW the call would try to link the /proc entry itself.
    if (::linkat(AT_FDCWD, proc, fd_, name.c_str(), AT_SYMLINK_FOLLOW) == 0) return std::nullopt;
    // Without /proc, the direct form (which needs CAP_DAC_READ_SEARCH).
    if (::linkat(fd, "", fd_, name.c_str(), AT_EMPTY_PATH) == 0) return std::nullopt;
    const int err = errno;
    return Error{"posix", err,
                 "cannot name the 16-bit file in " + path_ + ": " + std::strerror(err)};
}

void Directory::removeAbandonedPartials() const {
    // fdopendir takes over its descriptor and moves its position, so the listing gets one of its
    // own and fd_ stays usable.
    const int listFd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0) return;
    DIR* list = ::fdopendir(listFd);
    if (list == nullptr) {
        ::close(listFd);
        return;
    }
    const std::string prefix = kPartialPrefix;
    while (const dirent* entry = ::readdir(list)) {
        const std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        // O_NONBLOCK keeps a FIFO with such a name from stalling the open, and O_NOFOLLOW refuses
        // a symbolic link.
        const int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        // The name is checked again once the lock is held: a writer may have moved its finished
        // file away and closed it since the open, and then the descriptor holds an output that
        // must stay.
        struct stat st {};
        // Our partials are private regular files; a lock we get means their
        // writer is gone.
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
            identify(name) == FileIdentity{st.st_dev, st.st_ino}) {
            ::unlinkat(fd_, name.c_str(), 0);
        }
        ::close(fd);
    }
    ::closedir(list);
}

namespace {

Error moveError(const std::string& to, int err) {
    return Error{"posix", err, "cannot move to " + to + ": " + std::strerror(err)};
}

// "take-3.wav" for "take.wav"; "take-3" for "take" or ".take".
std::string sideName(const std::string& name, int n) {
    // Only the last dot counts: take.tar.gz with 2 gives take.tar-2.gz.
    const auto dot = name.find_last_of('.');
    const std::string suffix = "-" + std::to_string(n);
    if (dot == std::string::npos || dot == 0) return name + suffix;
    return name.substr(0, dot) + suffix + name.substr(dot);
}

}  // namespace

std::string joinedPath(const std::string& directory, const std::string& name) {
    return directory == "/" ? "/" + name : directory + "/" + name;
}

// Each try is a move that fails on a taken name, so there is no earlier check to go stale. On an
// error staged keeps its name, and removing it is up to the caller.
std::variant<std::string, Error> moveToFreeName(const Directory& directory,
                                                const std::string& staged, const std::string& name,
                                                const std::string& path) {
    const int err = directory.moveIfFree(staged, name);
    if (err == 0) return name;
    if (err != EEXIST) return moveError(path, err);
    for (int n = 1; n < 10000; ++n) {
        std::string side = sideName(name, n);
        const int sideErr = directory.moveIfFree(staged, side);
        if (sideErr == EEXIST) continue;
        if (sideErr != 0) return moveError(joinedPath(directory.path(), side), sideErr);
        return side;
    }
    return moveError(path, EEXIST);
}

// Clears the name but does not reserve it: another process can take it before the new file is
// named, so that later step must be one that refuses to replace.
std::variant<PreparedPath, Error> prepareOutputPath(const std::string& path) {
    auto split = splitOutputPath(path);
    if (auto* error = std::get_if<Error>(&split)) return *error;
    auto& parts = std::get<OutputPath>(split);
    auto opened = Directory::open(parts.directory, path);
    if (auto* error = std::get_if<Error>(&opened)) return *error;
    auto& directory = std::get<Directory>(opened);

    struct stat st {};
    if (::fstatat(directory.fd(), parts.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        // AT_SYMLINK_NOFOLLOW above makes this the type of the entry itself, so a link to a device
        // is removed like other links while the device stays.
        if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
            return described(path, EEXIST,
                             std::string("it is ") + kindOf(st.st_mode) +
                                 ", not a regular file, and is left alone; choose another --out "
                                 "path");
        }
        if (::unlinkat(directory.fd(), parts.name.c_str(), 0) != 0 && errno != ENOENT) {
            return creationError(path, parts.directory, errno);
        }
    } else if (errno != ENOENT) {
        return creationError(path, parts.directory, errno);
    }
    return PreparedPath{std::move(directory), std::move(parts.name)};
}

}  // namespace marrowfen::files
