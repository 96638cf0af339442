/*
 * Tests what opening a recording's output path does to whatever stands there, which error text
 * comes back on failure, and which leftover partial files a sweep removes. The first two tests go
 * through replaceWithOneBlock, which writes a small recording and returns the first error.
 * Attempts that need another user or a mount run in a forked child, which sends its result back as
 * text over a pipe. The sweep test drives files::Directory directly.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "file/audio_file.h"
#include "test_support.h"

namespace marrowfen {
namespace {

using testing::TempDir;

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Returns the first error met in creating, writing or closing. close() is called by hand so that
// an error in completing the file reaches the caller too.
std::optional<Error> replaceWithOneBlock(const std::string& path) {
    auto made = AudioFileWriter::replace(path, AudioFileSettings{});
    if (auto* error = std::get_if<Error>(&made)) return *error;
    auto& writer = std::get<std::unique_ptr<AudioFileWriter>>(made);
    const std::vector<float> block(940, 0.5f);
    if (auto error = writer->writeFloat(block.data(), 940)) return error;
    return writer->close();
}

// Uses lstat, so a symbolic link left at the path fails the check even if it leads to a good
// recording. The samples can be compared exactly because 0.5 has an exact float form.
bool holdsOurRecording(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    const auto wav = testing::readWav(path);
    return wav && wav->samples == std::vector<float>(940, 0.5f);
}

// Only a regular file or a symbolic link (the link itself) makes way for a
// new recording; anything else is left exactly as it is and the error says
// what is there.
TEST(OutputPath, ReplacesOnlyAFileOrALink) {
    struct Case {
        const char* name;
        std::function<bool(const TempDir&, const std::string&)> plant;  // false: cannot here
        std::string error;                                              // empty: replaced
        // Called only when error is set, which is why the replaced cases can leave it null.
        std::function<bool(const std::string&)> stillThere;
    };
    // Builds a check on the entry itself, not on what a link leads to. Masking with S_IFMT drops
    // the permission bits, so a FIFO made with mode 0600 compares as plain S_IFIFO.
    const auto isA = [](mode_t type) {
        return [type](const std::string& path) {
            struct stat st {};
            return ::lstat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == type;
        };
    };
    const Case cases[] = {
        {"nothing", [](const TempDir&, const std::string&) { return true; }, "", nullptr},
        {"an old recording",
         [](const TempDir&, const std::string& path) {
             std::ofstream(path) << "old";
             return true;
         },
         "", nullptr},
        {"a link to a file",
         [](const TempDir& dir, const std::string& path) {
             // The loop below reads the target again: anything but this text means the recording
             // went through the link instead of replacing it.
             std::ofstream(dir.path("target")) << "precious";
             return ::symlink(dir.path("target").c_str(), path.c_str()) == 0;
         },
         "", nullptr},
        {"a dangling link",
         [](const TempDir& dir, const std::string& path) {
             // The target is not made here. Writing through the link would create it, and the loop
             // below would then find contents other than "precious".
             return ::symlink(dir.path("target").c_str(), path.c_str()) == 0;
         },
         "", nullptr},
        {"a link to a directory",
         [](const TempDir& dir, const std::string& path) {
             std::filesystem::create_directory(dir.path("target"));
             return ::symlink(dir.path("target").c_str(), path.c_str()) == 0;
         },
         "", nullptr},
        {"a FIFO",
         [](const TempDir&, const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; },
         "a FIFO", isA(S_IFIFO)},
        {"a directory",
         [](const TempDir&, const std::string& path) {
             std::filesystem::create_directory(path);
             std::ofstream(path + "/inside") << "x";
             return true;
         },
         "a directory", isA(S_IFDIR)},
        {"a socket",
         [](const TempDir&, const std::string& path) {
             const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
             sockaddr_un address{};
             address.sun_family = AF_UNIX;
             // strcpy also writes a terminating zero, so a path exactly as long as sun_path is
             // already too long.
             if (path.size() >= sizeof address.sun_path) return false;
             std::strcpy(address.sun_path, path.c_str());
             // bind creates the socket's entry in the file system, and closing the descriptor does
             // not remove it, so it is still there when the writer runs.
             const bool bound =
                 ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
             ::close(fd);
             return bound;
         },
         "a socket", isA(S_IFSOCK)},
        {"a character device",
         [](const TempDir&, const std::string& path) {
             return ::mknod(path.c_str(), S_IFCHR | 0600, makedev(1, 7)) == 0;  // /dev/full
         },
         "a character device", isA(S_IFCHR)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh directory for each case, so a target planted by one cannot affect the check in
        // the next.
        TempDir dir;
        const std::string path = dir.path("out.wav");
        if (!c.plant(dir, path)) {
            std::cout << "cannot make " << c.name << " here; case skipped\n";
            continue;
        }
        const auto error = replaceWithOneBlock(path);
        if (c.error.empty()) {
            EXPECT_EQ(error, std::nullopt) << error->description;
            EXPECT_TRUE(holdsOurRecording(path));
            if (std::filesystem::exists(dir.path("target"))) {
                EXPECT_TRUE(std::filesystem::is_directory(dir.path("target")) ||
                            slurp(dir.path("target")) == "precious");
            }
        } else {
            // ASSERT rather than EXPECT, as the next line reads through error; a failure here ends
            // the test with the remaining cases unrun.
            ASSERT_NE(error, std::nullopt);
            EXPECT_EQ(error->description, "cannot create " + path + ": it is " + c.error +
                                              ", not a regular file, and is left alone; choose "
                                              "another --out path");
            EXPECT_TRUE(c.stillThere(path));
        }
    }
}

// Runs f in a child process (as another user, or in a mount namespace of its
// own) and returns what it printed; "skip" when the child could not set up.
std::string inChild(const std::function<std::string()>& f) {
    // The work runs in a child because dropped privileges could not be regained in the test
    // process. The child leaves through _exit, so destructors of objects copied by fork, such as
    // the caller's TempDir, do not run there. The parent must close its own copy of the write end,
    // or read would never see the end of the file.
    int out[2];
    if (::pipe(out) != 0) return "skip";
    const pid_t child = ::fork();
    if (child == 0) {
        ::alarm(10);  // a hard bound on the child
        const std::string text = f();
        (void)!::write(out[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string text;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, n);
    ::close(out[0]);
    // The status is not looked at. A child killed by the alarm before it writes leaves an empty
    // text, which is not "skip" and so fails the caller's comparison.
    int status = 0;
    ::waitpid(child, &status, 0);
    return text;
}

// Makes the result a string that can cross the pipe of inChild. An unexpected success becomes "no
// error", which shows up as a mismatch in the comparison.
std::string describe(const std::optional<Error>& error) {
    return error ? error->description : "no error";
}

// Every failure says what happened and what to do, and creates nothing.
TEST(OutputPath, ErrorsSayWhatToDo) {
    TempDir dir;
    const std::string root = dir.root().string();
    std::ofstream(dir.path("plain")) << "x";
    struct Case {
        std::string path;
        std::string description;
    };
    // Each description is compared whole, so a change of wording must be made here as well. The
    // last name has 300 characters, above the 255 bytes Linux file systems commonly allow for one
    // component.
    const Case cases[] = {
        {"", "cannot create the output file: the path is empty; pass a file name with --out"},
        {root + "/missing/out.wav", "cannot create " + root + "/missing/out.wav: the directory " +
                                        root +
                                        "/missing does not exist; create it or choose another "
                                        "--out path"},
        {"/proc/out.wav",
         "cannot create /proc/out.wav: the directory /proc does not take new "
         "files (a virtual file system such as /proc); choose another --out path"},
        {root + "/plain/out.wav", "cannot create " + root + "/plain/out.wav: part of " + root +
                                      "/plain is not a directory; choose another --out path"},
        {root + "/sub/", "cannot create " + root +
                             "/sub/: it names a directory, not a file; choose a file name with "
                             "--out"},
        {root + "/" + std::string(300, 'n'), "cannot create " + root + "/" + std::string(300, 'n') +
                                                 ": the name is too long; choose a shorter --out "
                                                 "path"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(describe(replaceWithOneBlock(c.path)), c.description);
    }

    // Without write permission on the directory (as root, a child drops to
    // nobody to see it).
    std::filesystem::create_directory(dir.path("locked"));
    ::chmod(dir.path("locked").c_str(), 0755);
    const std::string locked = dir.path("locked/out.wav");
    const std::string denied = inChild([&] {
        // The group goes first: once the user id is no longer root, setgid would be refused.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            return std::string("skip");
        return describe(replaceWithOneBlock(locked));
    });
    if (denied != "skip") {
        EXPECT_EQ(denied, "cannot create " + locked + ": permission denied in " +
                              dir.path("locked") +
                              "; choose a directory you may write to with --out");
    }

    // On a read-only file system (a child mounts one in a namespace of its
    // own, which goes with it).
    std::filesystem::create_directory(dir.path("ro"));
    const std::string readOnly = dir.path("ro/out.wav");
    const std::string rofs = inChild([&] {
        // Order matters: first the new namespace, then private propagation from the root down, so
        // that the tmpfs mounted last does not spread back to the parent's namespace. The first
        // step that fails gives "skip".
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("none", dir.path("ro").c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0) {
            return std::string("skip");
        }
        return describe(replaceWithOneBlock(readOnly));
    });
    if (rofs == "skip") {
        std::cout << "cannot mount a read-only file system here; case skipped\n";
    } else {
        EXPECT_EQ(rofs, "cannot create " + readOnly +
                            ": the file system is read-only; choose a writable location with "
                            "--out");
    }
    // The child's tmpfs was visible only in its own namespace, so the parent looks at the
    // directory beneath it, which must still be empty.
    EXPECT_EQ(
        std::vector<std::filesystem::path>(std::filesystem::directory_iterator(dir.path("ro")), {}),
        std::vector<std::filesystem::path>{});
}

// A partial whose writer lives stays, however it was made: another
// recorder's sweep of the same directory (the lock is per open file, so one
// process plays both) removes only those whose writer is gone.
TEST(OutputPath, SweepKeepsPartialsWhoseWriterLives) {
    TempDir dir;
    for (const bool unnamed : {true, false}) {
        SCOPED_TRACE(unnamed ? "unnamed, then linked in" : "named");
        auto opened = files::Directory::open(dir.path(""), dir.path("out.wav"));
        ASSERT_TRUE(std::holds_alternative<files::Directory>(opened));
        const auto& directory = std::get<files::Directory>(opened);
        auto made = directory.makePartial(unnamed);
        ASSERT_TRUE(std::holds_alternative<files::Directory::Partial>(made));
        auto& partial = std::get<files::Directory::Partial>(made);
        // The branch goes by the empty name, not by the flag, so a partial that comes back with a
        // name is used as it is. An unnamed one needs a link before exists can look for it.
        std::string name = partial.name;
        if (name.empty()) {
            name = directory.freshPartialName();
            ASSERT_EQ(directory.link(partial.fd, name), std::nullopt);
        }
        directory.removeAbandonedPartials();
        EXPECT_TRUE(std::filesystem::exists(dir.path(name)));
        ::close(partial.fd);
        // The closed descriptor is the only change since the first sweep, so the removal can be
        // put down to it.
        directory.removeAbandonedPartials();
        EXPECT_FALSE(std::filesystem::exists(dir.path(name)));
    }
}

}  // namespace
}  // namespace marrowfen
