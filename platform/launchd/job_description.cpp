/*
 * Turns the XML of a property list into a JobDescription or a message saying why it was refused.
 * The plist reader first builds a tree of values; Reader::job then walks the top-level dictionary
 * once, checking each key it knows as it meets it, and afterwards tests what depends on several
 * keys together. A problem with a particular value is thrown as a Failure carrying that value's
 * line, which run catches. A missing key has no value to point at, so its error is returned
 * directly, without a line.
 */
#include "platform/launchd/job_description.h"

#include <algorithm>
#include <charconv>

#include "platform/plist/property_list.h"
#include "platform/posix/numbers.h"

namespace kavrel::launchd {
namespace {

constexpr std::size_t kMaxLabelLength = 255;

using plist::Value;

// Thrown by fail from any depth of the checks and caught in run, so the helpers can return plain
// values instead of results to test.
struct Failure {
  std::string message;
};

// The job's keys, from a list the property-list reader has already checked as a whole, so
// that a malformed value is refused even under a key this launchd ignores.
class Reader {
 public:
  ParsedJobDescription run(std::string_view xml) const {
    Value root;
    std::string error;
    if (!plist::parse(xml, root, error)) return JobDescriptionError{error};
    try {
      return job(root);
    } catch (const Failure& failure) {
      return JobDescriptionError{failure.message};
    }
  }

 private:
  [[noreturn]] static void fail(const Value& value, const std::string& what) {
    throw Failure{"line " + std::to_string(value.line) + ": " + what};
  }

  static std::string stringValue(const std::string& key, const Value& value) {
    if (value.type != Value::Type::string) fail(value, key + " must be a string");
    return value.text;
  }

  static bool boolValue(const std::string& key, const Value& value) {
    if (value.type != Value::Type::boolean) fail(value, key + " must be a boolean");
    return value.boolean;
  }

  static std::string absolutePath(const std::string& key, const Value& value) {
    std::string path = stringValue(key, value);
    if (path.empty() || path.front() != '/') fail(value, key + " must be an absolute path");
    return path;
  }

  static const Value& dictionary(const std::string& key, const Value& value) {
    if (value.type != Value::Type::dictionary) fail(value, key + " must be a dictionary");
    return value;
  }

  static ParsedJobDescription job(const Value& root) {
    if (root.type != Value::Type::dictionary) fail(root, "the top-level value must be a <dict>");
    JobDescription job;
    // Points into root, which outlives this call. The label is judged after the loop, and this
    // keeps its line for the message; null means that no Label was seen.
    const Value* labelValue = nullptr;
    bool hasProgram = false;
    bool hasArguments = false;
    for (const auto& [key, value] : root.dictionary) {
      if (key == "Label") {
        job.label = stringValue(key, value);
        labelValue = &value;
      } else if (key == "Program") {
        job.program = absolutePath(key, value);
        hasProgram = true;
      } else if (key == "ProgramArguments") {
        if (value.type != Value::Type::array) fail(value, key + " must be an array");
        for (const Value& item : value.array) {
          job.arguments.push_back(stringValue(key + " entries", item));
        }
        // An entry may be an empty string, but there must be at least one: front() below relies on
        // it.
        if (job.arguments.empty()) fail(value, key + " must not be empty");
        hasArguments = true;
      } else if (key == "RunAtLoad") {
        job.runAtLoad = boolValue(key, value);
      } else if (key == "KeepAlive") {
        // boolValue would refuse a dictionary too; the separate test gives a message that says
        // what to use instead.
        if (value.type == Value::Type::dictionary) {
          fail(value, "KeepAlive conditions (a dictionary) are not supported; use a boolean");
        }
        job.keepAlive = boolValue(key, value);
      } else if (key == "MachServices") {
        for (const auto& [name, service] : dictionary(key, value).dictionary) {
          if (!isValidMachServiceName(name)) {
            fail(service, "invalid MachServices name \"" + name + "\"");
          }
          // A dictionary declares the service just as true does, even when empty, and its contents
          // are not looked at. False is accepted but adds no name.
          if (service.type == Value::Type::dictionary ||
              (service.type == Value::Type::boolean && service.boolean)) {
            job.machServices.push_back(name);
          } else if (service.type != Value::Type::boolean) {
            fail(service, "MachServices values must be booleans or dictionaries");
          }
        }
      } else if (key == "ProcessType") {
        job.processType = stringValue(key, value);
      } else if (key == "WorkingDirectory") {
        job.workingDirectory = absolutePath(key, value);
      } else if (key == "StandardOutPath") {
        job.standardOutPath = absolutePath(key, value);
      } else if (key == "StandardErrorPath") {
        job.standardErrorPath = absolutePath(key, value);
      } else if (key == "EnvironmentVariables") {
        for (const auto& [name, variable] : dictionary(key, value).dictionary) {
          // In the usual NAME=value form the first '=' ends the name: a variable "A=B" with value
          // "c" would read back as A holding "B=c".
          if (name.empty() || name.find('=') != std::string::npos) {
            fail(variable, "invalid environment variable name \"" + name + "\"");
          }
          job.environmentVariables.emplace_back(name, stringValue(key + " values", variable));
        }
      } else if (key == "ExitTimeOut") {
        if (value.type != Value::Type::integer) fail(value, key + " must be an integer");
        const std::optional<unsigned> seconds = posix::parseNumber<unsigned>(value.text);
        // Text that does not parse gets the same message as a number out of range; 0 and 3600 are
        // both accepted.
        if (!seconds || *seconds > 3600) fail(value, key + " must be between 0 and 3600 seconds");
        job.exitTimeOut = std::chrono::seconds(*seconds);
      } else if (key == "UserName" || key == "GroupName" || key == "Sockets" ||
                 key == "inetdCompatibility") {
        // These would change who runs the job or how it is reached; running it anyway
        // would be wrong, so the list is refused.
        fail(value, key + " is not supported");
      }
    }

    // These checks wait for the end of the loop because the keys may come in any order.
    if (labelValue == nullptr) return JobDescriptionError{"missing required key Label"};
    if (!isValidLabel(job.label)) fail(*labelValue, "invalid Label \"" + job.label + "\"");
    if (!hasProgram && !hasArguments) {
      return JobDescriptionError{"missing Program or ProgramArguments"};
    }
    // Program alone: argv is just the path, so "/bin/true" gives {"/bin/true"}.
    if (!hasArguments) job.arguments = {job.program};
    // ProgramArguments alone: its first entry is also the executable and must meet the rule
    // absolutePath sets for Program. With both keys present argv[0] is kept as written and may be
    // relative.
    if (!hasProgram) {
      job.program = job.arguments.front();
      if (job.program.empty() || job.program.front() != '/') {
        return JobDescriptionError{"the program (ProgramArguments[0]) must be an absolute path"};
      }
    }
    return job;
  }
};

}  // namespace

// The length is counted in bytes: 255 pass, 256 do not.
bool isValidLabel(std::string_view label) {
  return !label.empty() && label.size() <= kMaxLabelLength &&
         std::none_of(label.begin(), label.end(), [](char c) {
           // Where char is signed, a UTF-8 byte such as 0xC3 is -61 and would count as a control
           // character without the cast.
           return c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
         });
}

ParsedJobDescription parseJobDescription(std::string_view xml) {
  return Reader().run(xml);
}

}  // namespace kavrel::launchd
