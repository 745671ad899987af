#include "platform/launchd/job_description.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <pugixml.hpp>
#include <set>

namespace kavrel::launchd {
namespace {

constexpr std::size_t kMaxMachServiceNameLength = 80;
constexpr std::size_t kMaxLabelLength = 255;
constexpr int kMaxNesting = 32;

struct Failure {
  std::string message;
};

class Parser {
 public:
  explicit Parser(std::string_view xml) : xml_(xml) {}

  ParsedJobDescription run() {
    pugi::xml_document document;
    pugi::xml_parse_result parsed = document.load_buffer(
        xml_.data(), xml_.size(), pugi::parse_default | pugi::parse_ws_pcdata_single,
        pugi::encoding_utf8);
    if (!parsed) {
      return JobDescriptionError{lineOf(parsed.offset) + ": " + parsed.description()};
    }
    try {
      return parseDocument(document);
    } catch (const Failure& failure) {
      return JobDescriptionError{failure.message};
    }
  }

 private:
  std::string lineOf(std::ptrdiff_t offset) const {
    std::size_t end =
        std::min(static_cast<std::size_t>(std::max<std::ptrdiff_t>(offset, 0)), xml_.size());
    return "line " + std::to_string(1 + std::count(xml_.begin(), xml_.begin() + end, '\n'));
  }

  [[noreturn]] void fail(const pugi::xml_node& node, const std::string& what) const {
    throw Failure{lineOf(node.offset_debug()) + ": " + what};
  }

  static bool isWhitespace(std::string_view text) {
    return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
  }

  // Children that carry meaning: elements. Comments and processing instructions are
  // skipped; stray text is an error.
  std::vector<pugi::xml_node> elements(const pugi::xml_node& node) const {
    std::vector<pugi::xml_node> result;
    for (pugi::xml_node child : node.children()) {
      switch (child.type()) {
        case pugi::node_element:
          result.push_back(child);
          break;
        case pugi::node_pcdata:
        case pugi::node_cdata:
          if (!isWhitespace(child.value())) fail(child, "unexpected text");
          break;
        default:
          break;
      }
    }
    return result;
  }

  std::string text(const pugi::xml_node& node) const {
    std::string result;
    for (pugi::xml_node child : node.children()) {
      if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) {
        result += child.value();
      } else if (child.type() == pugi::node_element) {
        fail(child, std::string("unexpected <") + child.name() + "> inside <" + node.name() + ">");
      }
    }
    return result;
  }

  static bool isInteger(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
      digits.remove_prefix(1);
    }
    if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
      digits.remove_prefix(2);
      return !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      });
    }
    return !digits.empty() &&
           std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  }

  static bool isBase64(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
             c == '+' || c == '/' || c == '=' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
    });
  }

  // Every value is checked, also under keys this launchd ignores, so that a malformed list
  // is refused as a whole.
  void checkValue(const pugi::xml_node& node, int depth) const {
    if (depth > kMaxNesting) fail(node, "values nested too deeply");
    std::string_view name = node.name();
    if (name == "dict") {
      checkDictionary(node, depth);
    } else if (name == "array") {
      for (const pugi::xml_node& child : elements(node)) checkValue(child, depth + 1);
    } else if (name == "true" || name == "false") {
      if (!elements(node).empty() || !isWhitespace(text(node))) {
        fail(node, "<" + std::string(name) + "/> must be empty");
      }
    } else if (name == "string") {
      text(node);
    } else if (name == "integer") {
      if (!isInteger(text(node))) fail(node, "malformed <integer>");
    } else if (name == "real") {
      std::string value = text(node);
      char* end = nullptr;
      errno = 0;
      (void)std::strtod(value.c_str(), &end);
      if (value.empty() || end != value.c_str() + value.size()) fail(node, "malformed <real>");
    } else if (name == "date") {
      std::string value = text(node);
      if (value.size() != 20 || value[4] != '-' || value[7] != '-' || value[10] != 'T' ||
          value[13] != ':' || value[16] != ':' || value[19] != 'Z') {
        fail(node, "malformed <date>");
      }
    } else if (name == "data") {
      if (!isBase64(text(node))) fail(node, "malformed <data>");
    } else {
      fail(node, "unknown element <" + std::string(name) + ">");
    }
  }

  std::vector<std::pair<std::string, pugi::xml_node>> checkDictionary(const pugi::xml_node& node,
                                                                      int depth) const {
    std::vector<pugi::xml_node> children = elements(node);
    std::vector<std::pair<std::string, pugi::xml_node>> entries;
    std::set<std::string> seen;
    for (std::size_t i = 0; i < children.size(); i += 2) {
      if (std::string_view(children[i].name()) != "key") {
        fail(children[i],
             "expected <key> in <dict>, found <" + std::string(children[i].name()) + ">");
      }
      std::string key = text(children[i]);
      if (i + 1 == children.size()) fail(children[i], "key \"" + key + "\" has no value");
      if (!seen.insert(key).second) fail(children[i], "duplicate key \"" + key + "\"");
      checkValue(children[i + 1], depth + 1);
      entries.emplace_back(std::move(key), children[i + 1]);
    }
    return entries;
  }

  std::string stringValue(const std::string& key, const pugi::xml_node& node) const {
    if (std::string_view(node.name()) != "string") fail(node, key + " must be a string");
    return text(node);
  }

  bool boolValue(const std::string& key, const pugi::xml_node& node) const {
    std::string_view name = node.name();
    if (name != "true" && name != "false") fail(node, key + " must be a boolean");
    return name == "true";
  }

  std::string absolutePath(const std::string& key, const pugi::xml_node& node) const {
    std::string path = stringValue(key, node);
    if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) {
      fail(node, key + " must be an absolute path");
    }
    return path;
  }

  ParsedJobDescription parseDocument(const pugi::xml_document& document) const {
    std::vector<pugi::xml_node> top = elements(document);
    if (top.size() != 1 || std::string_view(top[0].name()) != "plist") {
      return JobDescriptionError{"not a property list (no single <plist> element)"};
    }
    std::vector<pugi::xml_node> values = elements(top[0]);
    if (values.size() != 1) fail(top[0], "<plist> must hold exactly one value");
    if (std::string_view(values[0].name()) != "dict") {
      fail(values[0], "the top-level value must be a <dict>");
    }

    JobDescription job;
    std::optional<pugi::xml_node> labelNode;
    bool hasProgram = false;
    bool hasArguments = false;
    for (const auto& [key, node] : checkDictionary(values[0], 0)) {
      if (key == "Label") {
        job.label = stringValue(key, node);
        labelNode = node;
      } else if (key == "Program") {
        job.program = absolutePath(key, node);
        hasProgram = true;
      } else if (key == "ProgramArguments") {
        if (std::string_view(node.name()) != "array") fail(node, key + " must be an array");
        for (const pugi::xml_node& item : elements(node)) {
          job.arguments.push_back(stringValue(key + " entries", item));
        }
        if (job.arguments.empty()) fail(node, key + " must not be empty");
        hasArguments = true;
      } else if (key == "RunAtLoad") {
        job.runAtLoad = boolValue(key, node);
      } else if (key == "KeepAlive") {
        if (std::string_view(node.name()) == "dict") {
          fail(node, "KeepAlive conditions (a dictionary) are not supported; use a boolean");
        }
        job.keepAlive = boolValue(key, node);
      } else if (key == "MachServices") {
        if (std::string_view(node.name()) != "dict") fail(node, key + " must be a dictionary");
        for (const auto& [name, value] : checkDictionary(node, 1)) {
          if (!isValidMachServiceName(name)) {
            fail(value, "invalid MachServices name \"" + name + "\"");
          }
          std::string_view kind = value.name();
          if (kind == "dict" || kind == "true") {
            job.machServices.push_back(name);
          } else if (kind != "false") {
            fail(value, "MachServices values must be booleans or dictionaries");
          }
        }
      } else if (key == "ProcessType") {
        job.processType = stringValue(key, node);
      } else if (key == "WorkingDirectory") {
        job.workingDirectory = absolutePath(key, node);
      } else if (key == "StandardOutPath") {
        job.standardOutPath = absolutePath(key, node);
      } else if (key == "StandardErrorPath") {
        job.standardErrorPath = absolutePath(key, node);
      } else if (key == "EnvironmentVariables") {
        if (std::string_view(node.name()) != "dict") fail(node, key + " must be a dictionary");
        for (const auto& [name, value] : checkDictionary(node, 1)) {
          if (name.empty() || name.find('=') != std::string::npos) {
            fail(value, "invalid environment variable name \"" + name + "\"");
          }
          job.environmentVariables.emplace_back(name, stringValue(key + " values", value));
        }
      } else if (key == "ExitTimeOut") {
        if (std::string_view(node.name()) != "integer") fail(node, key + " must be an integer");
        std::string value = text(node);
        unsigned seconds = 0;
        auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
        if (error != std::errc() || end != value.data() + value.size() || seconds > 3600) {
          fail(node, key + " must be between 0 and 3600 seconds");
        }
        job.exitTimeOut = std::chrono::seconds(seconds);
      } else if (key == "UserName" || key == "GroupName" || key == "Sockets" ||
                 key == "inetdCompatibility") {
        // These would change who runs the job or how it is reached; running it anyway
        // would be wrong, so the list is refused.
        fail(node, key + " is not supported");
      }
    }

    if (!labelNode) return JobDescriptionError{"missing required key Label"};
    if (!isValidLabel(job.label)) fail(*labelNode, "invalid Label \"" + job.label + "\"");
    if (!hasProgram && !hasArguments) {
      return JobDescriptionError{"missing Program or ProgramArguments"};
    }
    if (!hasArguments) job.arguments = {job.program};
    if (!hasProgram) {
      job.program = job.arguments.front();
      if (job.program.empty() || job.program.front() != '/') {
        return JobDescriptionError{"the program (ProgramArguments[0]) must be an absolute path"};
      }
    }
    for (const std::string& argument : job.arguments) {
      if (argument.find('\0') != std::string::npos) {
        return JobDescriptionError{"ProgramArguments entries must not contain NUL"};
      }
    }
    return job;
  }

  std::string_view xml_;
};

}  // namespace

bool isValidMachServiceName(std::string_view name) {
  if (name.empty() || name.size() > kMaxMachServiceNameLength || name.front() == '.') {
    return false;
  }
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

bool isValidLabel(std::string_view label) {
  return !label.empty() && label.size() <= kMaxLabelLength &&
         std::none_of(label.begin(), label.end(), [](char c) {
           return c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
         });
}

ParsedJobDescription parseJobDescription(std::string_view xml) {
  return Parser(xml).run();
}

}  // namespace kavrel::launchd
