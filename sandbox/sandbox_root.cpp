#include "sandbox/sandbox_root.h"

#include <crypt.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <sstream>

#include "platform/codesign/codesign.h"
#include "platform/codesign/hardened_runtime.h"
#include "platform/posix/io.h"
#include "platform/posix/unique_fd.h"

namespace kavrel::sandbox {
namespace {

using posix::UniqueFd;

// Scratch space for the overlay's layers, on a tmpfs mounted over /run in the private
// mount namespace. The host's /run is untouched, only hidden from the sandbox's setup.
constexpr const char* kScratch = "/run";
constexpr const char* kUpper = "/run/upper";
constexpr const char* kWork = "/run/work";
constexpr const char* kRoot = "/run/root";

// Inside this process only: a failed step ends the setup with its message.
struct SetupError {
  std::string message;
};

[[noreturn]] void fail(const std::string& what, int error = errno) {
  throw SetupError{what + ": " + std::error_code(error, std::system_category()).message()};
}

void check(std::error_code error, const std::string& what) {
  if (error) throw SetupError{what + ": " + error.message()};
}

void mountOrFail(const char* source, const std::string& target, const char* type,
                 unsigned long flags, const std::string& data = {}) {
  if (::mount(source, target.c_str(), type, flags, data.empty() ? nullptr : data.c_str()) != 0) {
    fail(std::string("mount ") + (type ? type : source) + " on " + target);
  }
}

void makeDirectory(const std::string& path, mode_t mode, uid_t uid = 0, gid_t gid = 0) {
  check(posix::makeDirectories(path, 0755), "mkdir " + path);
  if (::chmod(path.c_str(), mode) != 0) fail("chmod " + path);
  if (::chown(path.c_str(), uid, gid) != 0) fail("chown " + path);
}

void symlinkOrFail(const std::string& target, const std::string& path) {
  if (::symlink(target.c_str(), path.c_str()) != 0) fail("symlink " + path);
}

void writeFile(const std::string& path, const std::string& content, mode_t mode) {
  check(posix::writeFileAtomically(path, content, mode), "write " + path);
}

std::string readFileOrFail(const std::string& path) {
  std::string content;
  check(posix::readFile(path, content, std::size_t{16} << 20), "read " + path);
  return content;
}

bool isUnder(const std::string& path, const std::string& folder) {
  return path == folder || path.rfind(folder + "/", 0) == 0;
}

// --- mounts, before the overlay becomes the root --------------------------------------

// One device and inode number per file, the same in stat and in /proc/<pid>/maps: without
// it stat gives a lower-layer file a device of its layer while the mappings show the
// overlay's, and a process no longer looks like it runs its own executable.
constexpr const char* kIdentity = ",xino=on";

void mountOverlay() {
  mountOrFail("kavrel-sandbox", kScratch, "tmpfs", MS_NODEV, "mode=0700");
  for (const char* folder : {kUpper, kWork, kRoot}) makeDirectory(folder, 0755);
  // /tmp and /run start empty, as after a boot: opaque folders in the upper layer hide the
  // host's. They stay on the overlay, so a rename between /private/tmp and /private/etc
  // works as it does on the Mac's single volume. /var/db is the Mac's system state
  // (pmset's among it): whatever a host holds there stays out.
  makeDirectory(std::string(kUpper) + "/var", 0755);
  for (const auto& [name, mode] :
       {std::pair{"tmp", 01777}, std::pair{"run", 0755}, std::pair{"var/db", 0755}}) {
    std::string path = std::string(kUpper) + "/" + name;
    makeDirectory(path, static_cast<mode_t>(mode));
    if (::setxattr(path.c_str(), "trusted.overlay.opaque", "y", 1, 0) != 0) {
      fail("setxattr " + path);
    }
  }
  mountOrFail("overlay", kRoot, "overlay", 0,
              std::string("lowerdir=/,upperdir=") + kUpper + ",workdir=" + kWork + kIdentity);
}

// A host folder under the fresh /tmp (a build or checkout there) gets its own overlay at
// its own path, so that it is visible and still cannot be changed from inside.
void mountHostFolders(const std::vector<std::string>& folders) {
  std::vector<std::string> sorted = folders;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> mounted;
  int index = 0;
  for (const std::string& folder : sorted) {
    if (!isUnder(folder, "/tmp")) continue;
    if (std::any_of(mounted.begin(), mounted.end(),
                    [&](const std::string& outer) { return isUnder(folder, outer); })) {
      continue;
    }
    std::string layers = std::string(kScratch) + "/host" + std::to_string(index++);
    makeDirectory(layers + "/upper", 0755);
    makeDirectory(layers + "/work", 0755);
    std::string target = std::string(kRoot) + folder;
    check(posix::makeDirectories(target, 0755), "mkdir " + target);
    mountOrFail("overlay", target, "overlay", 0,
                "lowerdir=" + folder + ",upperdir=" + layers + "/upper,workdir=" + layers +
                    "/work" + kIdentity);
    mounted.push_back(folder);
  }
}

// The one way out of the sandbox: the output folder (and a coverage build's counts), bound
// at its own path, writable.
void mountWritableFolder(const std::string& folder) {
  if (folder.empty()) return;
  const std::string target = std::string(kRoot) + folder;
  check(posix::makeDirectories(target, 0755), "mkdir " + target);
  mountOrFail(folder.c_str(), target, nullptr, MS_BIND);
  mountOrFail(folder.c_str(), target, nullptr, MS_BIND | MS_REMOUNT | MS_NOSUID | MS_NODEV);
}

void mountKernelFileSystems() {
  std::string root = kRoot;
  mountOrFail("proc", root + "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC);
  mountOrFail("/sys", root + "/sys", nullptr, MS_BIND);
  mountOrFail(nullptr, root + "/sys", nullptr,
              MS_BIND | MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC);
  // A small /dev of its own: the usual character devices, a private pty instance, shm.
  std::string dev = root + "/dev";
  mountOrFail("kavrel-dev", dev, "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755");
  for (const char* device : {"null", "zero", "full", "random", "urandom", "tty"}) {
    std::string path = dev + "/" + device;
    UniqueFd placeholder(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    if (!placeholder) fail("create " + path);
    mountOrFail((std::string("/dev/") + device).c_str(), path, nullptr, MS_BIND);
  }
  makeDirectory(dev + "/pts", 0755);
  mountOrFail("devpts", dev + "/pts", "devpts", MS_NOSUID | MS_NOEXEC,
              "newinstance,ptmxmode=0666,mode=0620,gid=5");
  symlinkOrFail("pts/ptmx", dev + "/ptmx");
  makeDirectory(dev + "/shm", 01777);
  mountOrFail("kavrel-shm", dev + "/shm", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777");
  symlinkOrFail("/proc/self/fd", dev + "/fd");
  symlinkOrFail("/proc/self/fd/0", dev + "/stdin");
  symlinkOrFail("/proc/self/fd/1", dev + "/stdout");
  symlinkOrFail("/proc/self/fd/2", dev + "/stderr");
}

void enterRoot() {
  if (::chdir(kRoot) != 0) fail("chdir " + std::string(kRoot));
  // pivot_root(".", ".") stacks the old root on the new one; detaching it leaves only
  // the sandbox, and takes the scratch mount (kept alive by the overlay) out of sight.
  if (::syscall(SYS_pivot_root, ".", ".") != 0) fail("pivot_root");
  if (::umount2(".", MNT_DETACH) != 0) fail("detach the host root");
  if (::chdir("/") != 0) fail("chdir /");
}

// --- the Mac-shaped system, inside the new root ---------------------------------------

void layOutFolders() {
  makeDirectory("/private", 0755);
  for (const char* name : {"etc", "tmp", "var"}) {
    symlinkOrFail(std::string("/") + name, std::string("/private/") + name);
  }
  makeDirectory("/Users", 0755);
  makeDirectory("/Users/Shared", 01777);
  makeDirectory("/Applications", 0775, 0, kAdminGroupId);
  for (const char* folder :
       {"/Library/LaunchDaemons", "/Library/LaunchAgents", "/Library/PrivilegedHelperTools",
        "/Library/Application Support", "/System/Library/LaunchDaemons", "/System/Library/Security",
        "/var/db", "/var/log", "/usr/libexec/kavrel-sandbox"}) {
    makeDirectory(folder, 0755);
  }
}

std::string withoutEntries(const std::string& file, const std::vector<std::string>& names,
                           const std::vector<std::string>& ids) {
  std::istringstream lines(file);
  std::string kept;
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::istringstream parts(line);
    for (std::string field; std::getline(parts, field, ':');) fields.push_back(field);
    bool drop =
        (!fields.empty() && std::find(names.begin(), names.end(), fields[0]) != names.end()) ||
        (fields.size() > 2 && std::find(ids.begin(), ids.end(), fields[2]) != ids.end());
    if (!drop) kept += line + "\n";
  }
  return kept;
}

std::string hashPassword(const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // SHA-512 crypt: salted and what sudo's PAM checks, and quick enough to make for every
  // sandbox (the system's default, yescrypt, would take most of a sandbox's start).
  if (::crypt_gensalt_rn("$6$", 0, nullptr, 0, salt, sizeof salt) == nullptr) {
    fail("crypt_gensalt");
  }
  crypt_data data{};
  const char* hash = ::crypt_r(password.c_str(), salt, &data);
  if (hash == nullptr || hash[0] == '*') fail("crypt");
  return hash;
}

void createAccount(const std::string& password) {
  std::string uid = std::to_string(kUserId);
  std::string staff = std::to_string(kStaffGroupId);
  std::string admin = std::to_string(kAdminGroupId);
  std::string name = kUserName;
  std::string bobUid = std::to_string(kStandardUserId);
  std::string bob = kStandardUserName;
  std::string bobHome = std::string("/Users/") + bob;
  writeFile("/etc/passwd",
            withoutEntries(readFileOrFail("/etc/passwd"), {name, bob}, {uid, bobUid}) + name +
                ":x:" + uid + ":" + staff + ":Alice:" + kUserHome + ":" + kUserShell + "\n" + bob +
                ":x:" + bobUid + ":" + staff + ":Bob:" + bobHome + ":" + kUserShell + "\n",
            0644);
  // The Mac's groups: staff is 20, admin is 80; Debian's holders of those names or
  // numbers give way inside the sandbox.
  // The hardened runtime's group has no members and owns no file: programs signed with the
  // runtime are installed set-group-id to it only so that the kernel starts them protected.
  const std::string runtimeGroup(codesign::runtimeGroupName);
  const std::string runtime = std::to_string(codesign::runtimeGroupId);
  writeFile("/etc/group",
            withoutEntries(readFileOrFail("/etc/group"), {"staff", "admin", runtimeGroup},
                           {staff, admin, runtime}) +
                "staff:x:" + staff + ":" + name + "," + bob + "\nadmin:x:" + admin + ":root," +
                name + "\n" + runtimeGroup + ":x:" + runtime + ":\n",
            0644);
  long days = static_cast<long>(std::time(nullptr) / 86400);
  std::string shadowTail = ":" + std::to_string(days) + ":0:99999:7:::\n";
  writeFile("/etc/shadow",
            withoutEntries(readFileOrFail("/etc/shadow"), {name, bob}, {}) + name + ":" +
                hashPassword(password) + shadowTail + bob + ":" + hashPassword(password) +
                shadowTail,
            0640);
  makeDirectory(bobHome, 0750, kStandardUserId, kStaffGroupId);
  if (::chown("/etc/shadow", 0, 42) != 0) (void)::chown("/etc/shadow", 0, 0);  // group shadow
  makeDirectory(kUserHome, 0750, kUserId, kStaffGroupId);
  for (const auto& [folder, mode] :
       {std::pair{"/Library", 0700}, std::pair{"/Library/LaunchAgents", 0755},
        std::pair{"/Library/Application Support", 0755}, std::pair{"/Library/Preferences", 0700},
        std::pair{"/Desktop", 0700}, std::pair{"/Documents", 0700}}) {
    makeDirectory(std::string(kUserHome) + folder, static_cast<mode_t>(mode), kUserId,
                  kStaffGroupId);
  }
}

void configureSudo() {
  writeFile("/etc/sudoers",
            "# The sandbox's sudoers, shaped like the Mac's.\n"
            "Defaults\tenv_reset\n"
            "Defaults\ttimestamp_timeout=0\n"
            "Defaults\tlecture=never\n"
            "Defaults\t!mail_badpass\n"
            "root\tALL = (ALL) ALL\n"
            "%admin\tALL = (ALL) ALL\n"
            "#includedir /private/etc/sudoers.d\n",
            0440);
  makeDirectory("/etc/sudoers.d", 0755);
  // sudo -A asks the platform's password prompt, as the blessing of a helper does.
  writeFile("/etc/sudo.conf", std::string("Path askpass ") + kAskpassPath + "\n", 0644);
}

// A program signed with the hardened runtime, which is installed protected.
bool isSignedWithRuntime(const std::string& path) {
  codesign::StaticCode code;
  codesign::SigningInformation information;
  return codesign::StaticCode::createWithPath(path, codesign::kSecCSDefaultFlags, code) ==
             codesign::Status::success &&
         codesign::copySigningInformation(code, codesign::kSecCSDefaultFlags, information) ==
             codesign::Status::success &&
         (information.flags.value_or(0) & codesign::kSecCodeSignatureRuntime) != 0;
}

void copyFile(const std::string& from, const std::string& to, mode_t mode) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) fail("open " + from);
  // Root's, set-group-id to the runtime's group, writable by nobody else: the kernel starts
  // it non-dumpable with AT_SECURE (platform/codesign/hardened_runtime.h).
  gid_t group = 0;
  if ((mode & S_IXUSR) != 0 && isSignedWithRuntime(from)) {
    group = codesign::runtimeGroupId;
    mode = (mode & 0755) | S_ISGID;
  }
  ::unlink(to.c_str());
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) fail("create " + to);
  for (;;) {
    ssize_t copied = ::copy_file_range(in.get(), nullptr, out.get(), nullptr, 1 << 30, 0);
    if (copied < 0 && errno == EINTR) continue;
    if (copied < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS)) {
      std::string content;
      check(posix::readAll(in.get(), content, std::size_t(1) << 31), "read " + from);
      check(posix::writeAll(out.get(), content), "write " + to);
      break;
    }
    if (copied < 0) fail("copy " + from);
    if (copied == 0) break;
  }
  if (::fchown(out.get(), 0, group) != 0 || ::fchmod(out.get(), mode) != 0) fail("chmod " + to);
}

void copyTree(const std::string& from, const std::string& to, mode_t mode) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) fail("stat " + from);
  if (S_ISLNK(st.st_mode)) {
    std::string target(PATH_MAX, '\0');
    ssize_t size = ::readlink(from.c_str(), target.data(), target.size());
    if (size < 0) fail("readlink " + from);
    target.resize(static_cast<std::size_t>(size));
    symlinkOrFail(target, to);
    return;
  }
  if (!S_ISDIR(st.st_mode)) {
    copyFile(from, to, mode);
    return;
  }
  if (::mkdir(to.c_str(), 0700) != 0 && errno != EEXIST) fail("mkdir " + to);
  DIR* directory = ::opendir(from.c_str());
  if (directory == nullptr) fail("opendir " + from);
  std::vector<std::string> names;
  while (dirent* entry = ::readdir(directory)) {  // NOLINT(concurrency-mt-unsafe): own stream
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(directory);
  for (const std::string& name : names) {
    struct stat child {};
    if (::lstat((from + "/" + name).c_str(), &child) != 0) fail("stat " + from + "/" + name);
    copyTree(from + "/" + name, to + "/" + name, child.st_mode & 0755);
  }
  if (::chown(to.c_str(), 0, 0) != 0 || ::chmod(to.c_str(), mode) != 0) fail("chmod " + to);
}

void installProducts(const RootPlan& plan) {
  // The wrapper at /usr/bin/stat hands everything but `-f` to the system's stat.
  copyFile("/usr/bin/stat", kSystemStatPath, 0755);
  for (const ManifestEntry& product : plan.products) {
    std::string destination = product.destination;
    std::string parent = destination.substr(0, destination.rfind('/'));
    if (!parent.empty()) check(posix::makeDirectories(parent, 0755), "mkdir " + parent);
    copyTree(plan.buildDirectory + "/" + product.source, destination, product.mode);
  }
}

}  // namespace

std::string buildRoot(const RootPlan& plan) {
  try {
    mountOverlay();
    mountHostFolders(plan.hostFolders);
    mountWritableFolder(plan.countsFolder);
    mountWritableFolder(plan.outputFolder);
    mountKernelFileSystems();
    enterRoot();
    layOutFolders();
    createAccount(plan.password);
    configureSudo();
    installProducts(plan);
    return {};
  } catch (const SetupError& error) {
    return error.message;
  }
}

}  // namespace kavrel::sandbox
