#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace marrowfen {

// What a person at a terminal asks for instead of a recording.
enum class InformationRequest { usage, version };

// "--help" or "-h" (usage) or "--version", exactly, anywhere after the
// program's name, even where an option's value is expected: asking for help
// never records. Usage wins over the version. Any other argument, however
// close ("--HELP", "-help", "--help=x"), is none of these.
std::optional<InformationRequest> informationRequested(const std::vector<std::string>& arguments);

// The short usage: the options, the run modes, where the manual and the
// controller guide are (guidePath).
std::string usageText(std::string_view guidePath);

// "marrowfen-audio <version>\n".
std::string versionText();

// The controller guide as installed beside the running binary, or a pointer
// to the source tree's copy when the binary runs from a build directory.
std::string controllerGuidePath();

}  // namespace marrowfen
