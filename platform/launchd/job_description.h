#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/launchd/mach_service_name.h"

namespace kavrel::launchd {

// What a launchd property list asks for. Only the keys this launchd acts on are kept;
// unknown keys are ignored, as launchd does, but they must still be well-formed.
struct JobDescription {
  std::string label;
  std::string program;                 // absolute path of the executable
  std::vector<std::string> arguments;  // argv, argv[0] included
  bool runAtLoad = false;
  bool keepAlive = false;
  std::vector<std::string> machServices;  // names, in the order the list gives them
  std::optional<std::string> processType;
  std::optional<std::string> workingDirectory;
  std::optional<std::string> standardOutPath;
  std::optional<std::string> standardErrorPath;
  std::vector<std::pair<std::string, std::string>> environmentVariables;
  std::chrono::seconds exitTimeOut{5};
};

struct JobDescriptionError {
  std::string message;  // names what is wrong, for example "line 4: Label must be a string"
};

using ParsedJobDescription = std::variant<JobDescription, JobDescriptionError>;

// Parses an XML property list whose top-level value is a dictionary describing one job.
ParsedJobDescription parseJobDescription(std::string_view xml);

// Labels appear in service targets (`gui/501/<label>`), so they cannot hold '/'.
bool isValidLabel(std::string_view label);

}  // namespace kavrel::launchd
