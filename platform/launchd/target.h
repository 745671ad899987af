#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace kavrel::launchd {

// A launchd domain: the system domain (jobs run as root, only root changes it) or the
// GUI domain of one user (jobs run as that user, only that user or root changes it).
struct Domain {
  enum class Kind { system, gui };
  Kind kind = Kind::system;
  uid_t uid = 0;  // the user of a GUI domain; 0 for the system domain

  std::string text() const;  // "system" or "gui/501"
  friend bool operator==(const Domain&, const Domain&) = default;
};

// "system" or "gui/<uid>" with a decimal uid.
std::optional<Domain> parseDomainTarget(std::string_view text);

struct ServiceTarget {
  Domain domain;
  std::string label;
};

// "<domain-target>/<label>".
std::optional<ServiceTarget> parseServiceTarget(std::string_view text);

// The one authorization rule for changing a domain: root may change every domain, a user
// only the GUI domain of their own uid.
bool mayChangeDomain(uid_t caller, const Domain& domain);

}  // namespace kavrel::launchd
