// A BSD-style stat for the sandbox: `stat [-L] -f FORMAT FILE…` prints each file's
// FORMAT, as the Mac's stat does, for the conversions %m (modification time), %a (access
// time), %c (status change time), %z (size), %u and %g (owner and group ids), %p (mode in
// octal), %N (name) and %%. Every other use goes to the system's stat.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/io.h"
#include "sandbox/sandbox_root.h"

namespace {

bool format(const std::string& pattern, const std::string& name, const struct stat& st,
            std::string& out) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '%') {
      out += pattern[i];
      continue;
    }
    if (++i == pattern.size()) return false;
    switch (pattern[i]) {
      case 'm':
        out += std::to_string(st.st_mtim.tv_sec);
        break;
      case 'a':
        out += std::to_string(st.st_atim.tv_sec);
        break;
      case 'c':
        out += std::to_string(st.st_ctim.tv_sec);
        break;
      case 'z':
        out += std::to_string(st.st_size);
        break;
      case 'u':
        out += std::to_string(st.st_uid);
        break;
      case 'g':
        out += std::to_string(st.st_gid);
        break;
      case 'N':
        out += name;
        break;
      case '%':
        out += '%';
        break;
      case 'p': {
        char octal[16];
        (void)std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(st.st_mode));
        out += octal;
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  bool follow = false;
  std::size_t at = 0;
  if (at < arguments.size() && arguments[at] == "-L") {
    follow = true;
    ++at;
  }
  if (arguments.size() >= at + 3 && arguments[at] == "-f") {
    const std::string& pattern = arguments[at + 1];
    int status = 0;
    std::string out;
    for (std::size_t i = at + 2; i < arguments.size(); ++i) {
      const std::string& name = arguments[i];
      struct stat st {};
      int result = follow ? ::stat(name.c_str(), &st) : ::lstat(name.c_str(), &st);
      if (result != 0) {
        (void)std::fprintf(stderr, "stat: %s: stat: %s\n", name.c_str(),
                           kavrel::posix::errorText(errno).c_str());
        status = 1;
        continue;
      }
      if (!format(pattern, name, st, out)) {
        (void)std::fprintf(stderr, "stat: %s: unsupported format\n", pattern.c_str());
        return 1;
      }
      out += '\n';
    }
    (void)kavrel::posix::writeAll(STDOUT_FILENO, out);
    return status;
  }
  argv[0] = const_cast<char*>("stat");
  ::execv(kavrel::sandbox::kSystemStatPath, argv);
  (void)std::fprintf(stderr, "stat: cannot run %s: %s\n", kavrel::sandbox::kSystemStatPath,
                     kavrel::posix::errorText(errno).c_str());
  return 1;
}
