#pragma once

#include <cerrno>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace marrowfen {

// Something the process needs (a thread, a descriptor, a buffer) could not be
// created, typically at a resource limit. what() reads
// "<what could not be created>: <reason>", ready for "Error: ".
class CreationFailure : public std::runtime_error {
  public:
    CreationFailure(const std::string& what, int err)
        : std::runtime_error(what + ": " + std::strerror(err)), errorNumber_(err) {}
    int errorNumber() const { return errorNumber_; }

  private:
    int errorNumber_;
};

// std::thread, but a thread that cannot be made is a CreationFailure naming
// it, not a bare std::system_error.
template <typename Function>
std::thread startThread(const std::string& what, Function&& function) {
    try {
        return std::thread(std::forward<Function>(function));
    } catch (const std::system_error& error) {
        throw CreationFailure("cannot create the " + what + " thread", error.code().value());
    } catch (const std::bad_alloc&) {
        throw CreationFailure("cannot create the " + what + " thread", ENOMEM);
    }
}

}  // namespace marrowfen
