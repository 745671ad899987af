/*
 * Opens, watches and removes the listening sockets behind a job's service names. open returns
 * either the whole set or an error line; watch and stopWatching then turn the loop's interest on
 * and off while the sockets stay open. Each set has one owner: a move empties the source, so its
 * destructor neither unwatches nor unlinks what was moved. The loop must outlive any set that is
 * being watched.
 */
#include "platform/launchd/endpoints.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/posix/io.h"
#include "platform/posix/listening_socket.h"

namespace kavrel::launchd {

std::string serviceFolder(const Domain& domain, const std::string& systemFolder,
                          const std::string& guiFolder) {
  return domain.kind == Domain::Kind::system ? systemFolder
                                             : guiFolder + "/" + std::to_string(domain.uid);
}

Endpoints::Endpoints(Endpoints&& other) noexcept
    : loop_(std::exchange(other.loop_, nullptr)), sockets_(std::exchange(other.sockets_, {})) {}

Endpoints& Endpoints::operator=(Endpoints&& other) noexcept {
  if (this != &other) {
    // Takes our present sockets, and its destructor unwatches, unlinks and closes them at the end
    // of this block, when other's are already in place.
    Endpoints old(std::move(*this));
    loop_ = std::exchange(other.loop_, nullptr);
    sockets_ = std::exchange(other.sockets_, {});
  }
  return *this;
}

Endpoints::~Endpoints() {
  // Comes before the descriptors close, while the loop's watches still refer to open ones.
  stopWatching();
  for (Socket& socket : sockets_) {
    if (socket.fd) ::unlink(socket.path.c_str());
  }
}

std::variant<Endpoints, std::string> Endpoints::open(const std::string& folder,
                                                     const std::vector<std::string>& names,
                                                     EventLoop& loop) {
  Endpoints endpoints;
  endpoints.loop_ = &loop;
  if (names.empty()) return endpoints;
  if (std::error_code error = posix::makeDirectories(folder, 0755)) {
    return folder + ": " + error.message();
  }
  for (const std::string& name : names) {
    std::string path = folder;
    path.append("/").append(name);
    // Shared with the job, which accepts on it, so it stays blocking. The job's runtime binds
    // every frame to the process it checked, which needs each one's writer.
    posix::UniqueFd fd = posix::listenOn(path, SOCK_STREAM, true);
    if (!fd) {
      // Copied before the strings below are built, since that can change errno. Returning here
      // destroys endpoints, which removes the sockets made for earlier names; the path in use was
      // never added, so its file stays.
      const int error = errno;
      return name + ": " +
             (error == EADDRINUSE ? "Mach service name already in use" : posix::errorText(error));
    }
    endpoints.sockets_.push_back(Socket{name, std::move(path), std::move(fd), 0});
  }
  return endpoints;
}

bool Endpoints::watch(const std::function<void()>& onClient) {
  bool watched = true;
  for (Socket& socket : sockets_) {
    // A socket already watched keeps its first callback, and one the loop refused earlier is tried
    // again.
    if (socket.watch != 0) continue;
    socket.watch = loop_->watch(socket.fd.get(), onClient);
    watched = watched && socket.watch != 0;
  }
  return watched;
}

void Endpoints::stopWatching() {
  for (Socket& socket : sockets_) {
    // loop_ is null in a default or moved-from set, but such a set has no sockets and never gets
    // here.
    if (socket.watch != 0) loop_->unwatch(socket.watch);
    socket.watch = 0;
  }
}

bool Endpoints::watching() const {
  for (const Socket& socket : sockets_) {
    if (socket.watch != 0) return true;
  }
  return false;
}

std::vector<PassedSocket> Endpoints::passed() const {
  std::vector<PassedSocket> passed;
  // The descriptors stay owned by this set and are valid only while it lives.
  for (const Socket& socket : sockets_) passed.push_back({socket.name, socket.fd.get()});
  return passed;
}

std::vector<JobView::Endpoint> Endpoints::views() const {
  std::vector<JobView::Endpoint> views;
  for (const Socket& socket : sockets_) views.push_back({socket.name, socket.path});
  return views;
}

}  // namespace kavrel::launchd
