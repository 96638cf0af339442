#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <variant>

#include "base/error.h"

namespace marrowfen::files {

// Which file a name pointed at when we made it, so that a later rename or
// removal can check it still names that very file.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

// A directory held open. Names in it are resolved against this directory
// whatever becomes of its path, and however long that path is.
class Directory {
  public:
    // path is the directory; forFile the file the caller means to make there,
    // for the error descriptions.
    static std::variant<Directory, Error> open(const std::string& path, const std::string& forFile);
    Directory(Directory&& other) noexcept;
    Directory& operator=(Directory&& other) noexcept;
    Directory(const Directory&) = delete;
    Directory& operator=(const Directory&) = delete;
    ~Directory();

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }
    // The file at name, or none when nothing (or something else) is there.
    std::optional<FileIdentity> identify(const std::string& name) const;

    // Renames from over to if from still names the file made as id, then
    // makes the rename durable. displayTo names to in the error.
    std::optional<Error> replace(const std::string& from, const FileIdentity& id,
                                 const std::string& to, const std::string& displayTo) const;
    // Removes name if it still names the file made as id.
    void removeIfSame(const std::string& name, const FileIdentity& id) const;
    // Whether anything at all (of any type) is at name.
    bool holds(const std::string& name) const;
    // Renames from to to unless something is at to: 0, or the errno (EEXIST
    // when to is taken).
    int moveIfFree(const std::string& from, const std::string& to) const;

    // A file for a result not yet complete, open for reading and writing
    // (mode 0600). Unnamed (name empty, O_TMPFILE) where the file system
    // allows: nothing is left of it if the process dies. Elsewhere it has a
    // name starting with kPartialPrefix and holds an exclusive lock for as
    // long as it is open, so removeAbandonedPartials can tell one whose
    // process is gone from one still being written.
    struct Partial {
        int fd = -1;
        std::string name;
    };
    static constexpr const char* kPartialPrefix = ".marrowfen-partial-";
    std::variant<Partial, Error> makePartial(bool unnamed = true) const;
    // Gives the open file fd (an unnamed partial) the name, which must be free.
    std::optional<Error> link(int fd, const std::string& name) const;
    // A fresh name with kPartialPrefix, not in use when asked.
    std::string freshPartialName() const;
    // Removes partial files that no live process holds any more.
    void removeAbandonedPartials() const;

  private:
    Directory(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_ = -1;
    std::string path_;
};

// An output path taken apart: the directory to hold open and the name in it.
struct OutputPath {
    std::string directory;
    std::string name;
};
std::variant<OutputPath, Error> splitOutputPath(const std::string& path);

// Clears the way for a new file at path. A regular file or a symbolic link
// there is removed (the link itself, never its target); anything else (a
// FIFO, a device, a directory, a socket) is left alone and is an error. The
// directory comes back held open, with the name to create in it.
struct PreparedPath {
    Directory directory;
    std::string name;
};
std::variant<PreparedPath, Error> prepareOutputPath(const std::string& path);

// Renames staged to name if nothing is there, else to the first free
// "name-N.ext" beside it; never over another file. The name taken, or an
// error (path names the output in it).
std::variant<std::string, Error> moveToFreeName(const Directory& directory,
                                                const std::string& staged, const std::string& name,
                                                const std::string& path);
// directory joined with name.
std::string joinedPath(const std::string& directory, const std::string& name);

// What went wrong making path, and what to do about it, for errno err.
Error creationError(const std::string& path, const std::string& directory, int err);

}  // namespace marrowfen::files
