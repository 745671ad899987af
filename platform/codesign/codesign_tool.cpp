// codesign: signs executables, checks their signatures and shows what they say.

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/codesign/codesign.h"
#include "platform/codesign/signing.h"

namespace {

using namespace kavrel::codesign;

// Exit statuses: 1 when the operation itself fails, 2 when the command line or the requirement
// text is refused, and 3 from verify when the first file that fails does so on the requirement.
constexpr int exitFailed = 1;
constexpr int exitUsage = 2;
constexpr int exitRequirement = 3;

constexpr std::string_view usage =
    "usage: codesign --sign KEY --chain CERTIFICATES --identifier ID [--options runtime] "
    "[--force]\n"
    "                FILE...\n"
    "       codesign --verify [--anchors PEM] [--requirement TEXT] FILE...\n"
    "       codesign --display FILE...\n";

// Output goes through these; a failed write to stdout is noticed once, at the end.
void write(std::FILE* stream, std::string_view text) {
  // The result is dropped here because a failed write leaves the stream's error flag set, which
  // main reads for stdout at the end.
  static_cast<void>(std::fwrite(text.data(), 1, text.size(), stream));
}

void say(std::string_view text) {
  write(stdout, text);
}

void complain(std::string_view text) {
  write(stderr, text);
}

int usageError(std::string_view message) {
  complain("codesign: " + std::string(message) + "\n" + std::string(usage));
  return exitUsage;
}

void report(const std::string& file, std::string_view message) {
  complain(file + ": " + std::string(message) + "\n");
}

struct Options {
  enum class Mode { none, sign, verify, display } mode = Mode::none;
  // anchors starts at the platform's file, and parse takes a different value as the sign that
  // --anchors was given.
  std::string key, chain, identifier, anchors = std::string(platformAnchorPath);
  // Optional, so that an empty requirement text still counts as one given and reaches
  // Requirement::create.
  std::optional<std::string> requirement;
  bool force = false;
  std::uint32_t flags = 0;
  bool flagsGiven = false;
  std::vector<std::string> files;
};

// The --options list: comma-separated names, as the platform's tool takes them.
bool parseFlags(std::string_view list, std::uint32_t& flags) {
  // Each pass takes the name before the next comma. "runtime," sets the bit on the first pass,
  // then leaves an empty name, which is refused; so is an empty list.
  while (true) {
    const std::size_t comma = list.find(',');
    const std::string_view name = list.substr(0, comma);
    if (name == "runtime") {
      flags |= kSecCodeSignatureRuntime;
    } else {
      return false;
    }
    if (comma == std::string_view::npos) return true;
    list.remove_prefix(comma + 1);
  }
}

std::string describeFlags(std::uint32_t flags) {
  // Room enough: "0x", at most eight hexadecimal digits and the terminator make 11 characters.
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%x", flags);
  return std::string(hex) + ((flags & kSecCodeSignatureRuntime) != 0 ? "(runtime)" : "(none)");
}

// nullopt after printing the usage error.
std::optional<Options> parse(int argc, char** argv, int& exitCode) {
  Options options;
  // Repeating the same operation is accepted; a second, different one is refused, so "--verify
  // --display" ends as bad use of --display.
  auto setMode = [&](Options::Mode mode) {
    if (options.mode != Options::Mode::none && options.mode != mode) return false;
    options.mode = mode;
    return true;
  };
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument = argv[i];
    // Takes the next argument whatever it looks like, even one starting with a dash, and moves i
    // past it so that the loop does not read it again as an option or a file.
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    bool ok = true;
    if (argument == "--") {
      // After "--" the remaining arguments are files, which is how a name starting with a dash can
      // be given.
      for (++i; i < argc; ++i) options.files.emplace_back(argv[i]);
      break;
    } else if (argument == "-s" || argument == "--sign") {
      // The operation is checked first; on a conflict the key is not consumed.
      ok = setMode(Options::Mode::sign) && value(options.key);
    } else if (argument == "--chain") {
      ok = value(options.chain);
    } else if (argument == "-i" || argument == "--identifier") {
      ok = value(options.identifier);
    } else if (argument == "-o" || argument == "--options") {
      std::string list;
      ok = value(list) && parseFlags(list, options.flags);
      options.flagsGiven = true;
    } else if (argument == "-f" || argument == "--force") {
      options.force = true;
    } else if (argument == "-v" || argument == "--verify") {
      ok = setMode(Options::Mode::verify);
    } else if (argument == "-R" || argument == "--requirement") {
      options.requirement.emplace();
      ok = value(*options.requirement);
    } else if (argument == "--anchors") {
      ok = value(options.anchors);
    } else if (argument == "-d" || argument == "--display") {
      ok = setMode(Options::Mode::display);
    } else if (!argument.empty() && argument.front() == '-') {
      exitCode = usageError("unknown option " + std::string(argument));
      return std::nullopt;
    } else {
      // An empty argument also lands here as a file name, while a lone "-" was already refused as
      // an unknown option.
      options.files.emplace_back(argument);
    }
    if (!ok) {
      // argument still names the option itself, although value may have moved i on.
      exitCode = usageError("bad use of " + std::string(argument));
      return std::nullopt;
    }
  }
  // Combinations are judged after the whole line is read, so the order of options does not matter.
  // The first problem found is the one reported: "--verify --force" without a file complains of
  // the file.
  const char* problem = nullptr;
  if (options.mode == Options::Mode::none) {
    problem = "no operation given";
  } else if (options.files.empty()) {
    problem = "no file given";
  } else if (options.mode == Options::Mode::sign &&
             (options.chain.empty() || options.identifier.empty())) {
    problem = "--sign needs --chain and --identifier";
  } else if (options.mode != Options::Mode::sign &&
             (!options.chain.empty() || !options.identifier.empty() || options.force ||
              options.flagsGiven)) {
    problem = "--chain, --identifier, --options and --force go with --sign";
  } else if (options.mode != Options::Mode::verify &&
             (options.requirement || options.anchors != platformAnchorPath)) {
    problem = "--requirement and --anchors go with --verify";
  }
  if (problem != nullptr) {
    exitCode = usageError(problem);
    return std::nullopt;
  }
  return options;
}

int sign(const Options& options) {
  SigningIdentity identity;
  std::string error;
  if (SigningIdentity::load(options.key, options.chain, identity, &error) != Status::success) {
    complain("codesign: " + error + "\n");
    return exitFailed;
  }
  int result = 0;
  for (const std::string& file : options.files) {
    // The same identifier and flags go into the signature of each file named on the command line.
    const SigningOptions signing{options.identifier, options.force, options.flags};
    if (signFile(file, identity, signing, &error) != Status::success) {
      // The text from signFile is printed as it stands, without adding the file name as report
      // does. The loop then goes on to the remaining files.
      complain(error + "\n");
      result = exitFailed;
    }
  }
  return result;
}

int verify(const Options& options) {
  Requirement requirement;
  if (options.requirement) {
    std::string error;
    // Parsed before the anchors or a file are touched, so a malformed requirement is a usage error
    // even when those are missing.
    if (Requirement::create(*options.requirement, requirement, &error) != Status::success) {
      return usageError("invalid requirement: " + error);
    }
  }
  Anchors anchors;
  if (Anchors::load(options.anchors, anchors) != Status::success) {
    report(options.anchors, describe(Status::anchorsUnavailable));
    return exitFailed;
  }
  int result = 0;
  for (const std::string& file : options.files) {
    StaticCode code;
    Status status = StaticCode::createWithPath(file, kSecCSDefaultFlags, code);
    if (status == Status::success) {
      // A null pointer means no requirement. The default-constructed one must not be passed in its
      // place.
      status = checkValidity(code, kSecCSDefaultFlags, options.requirement ? &requirement : nullptr,
                             anchors);
    }
    if (status == Status::success) {
      say(file + ": valid on disk\n");
    } else {
      report(file, describe(status));
      // The first failure decides the exit status. If the first file fails the requirement and the
      // second is unsigned, the result stays 3; in the opposite order it stays 1.
      if (result == 0) result = status == Status::requirementFailed ? exitRequirement : exitFailed;
    }
  }
  return result;
}

int display(const Options& options) {
  int result = 0;
  for (const std::string& file : options.files) {
    StaticCode code;
    SigningInformation information;
    Status status = StaticCode::createWithPath(file, kSecCSDefaultFlags, code);
    if (status == Status::success) {
      status = copySigningInformation(code, kSecCSSigningInformation, information);
    }
    // Reading unsigned code succeeds with no identifier, so that case is turned into a failure
    // here. The dereference of identifier below relies on it.
    if (status == Status::success && !information.identifier) status = Status::notSigned;
    if (status != Status::success) {
      report(file, describe(status));
      result = exitFailed;
      continue;
    }
    std::string text = "Executable=" + information.mainExecutable + "\n";
    text += "Identifier=" + *information.identifier + "\n";
    text += "CodeSize=" + std::to_string(information.codeSize.value_or(0)) + "\n";
    text += "CodeDirectory flags=" + describeFlags(information.flags.value_or(0)) + "\n";
    // Fixed text, not read from the signature.
    text += "Hash type=sha256 size=32\n";
    text += "CDHash=" + information.unique.value_or("") + "\n";
    for (const std::string& authority : information.certificates) {
      text += "Authority=" + authority + "\n";
    }
    text += "TeamIdentifier=" + information.teamIdentifier.value_or("not set") + "\n";
    say(text);
  }
  return result;
}

int run(const Options& options) {
  switch (options.mode) {
    case Options::Mode::sign:
      return sign(options);
    case Options::Mode::verify:
      return verify(options);
    case Options::Mode::display:
      return display(options);
    // parse refuses a command line without an operation, so this case does not arise from main.
    case Options::Mode::none:
      break;
  }
  return exitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  int exitCode = 0;
  const std::optional<Options> options = parse(argc, argv, exitCode);
  if (!options) return exitCode;
  exitCode = run(*options);
  // stdout is buffered, so a full disk may show only at the flush; ferror catches writes that
  // failed earlier. Either one replaces the result of the operation with 1, since the caller did
  // not get the whole output.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    complain("codesign: cannot write the output\n");
    return exitFailed;
  }
  return exitCode;
}
