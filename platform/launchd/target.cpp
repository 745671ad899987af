#include "platform/launchd/target.h"

#include <limits>

#include "platform/launchd/job_description.h"
#include "platform/posix/numbers.h"

namespace kavrel::launchd {

std::string Domain::text() const {
  return kind == Kind::system ? std::string("system") : "gui/" + std::to_string(uid);
}

std::optional<Domain> parseDomainTarget(std::string_view text) {
  if (text == "system") return Domain{};
  constexpr std::string_view gui = "gui/";
  if (text.substr(0, gui.size()) != gui) return std::nullopt;
  const std::optional<uid_t> user = posix::parseCanonicalNumber<uid_t>(text.substr(gui.size()));
  // (uid_t)-1 means "no change" to setresuid, so it names nobody.
  if (!user || *user == std::numeric_limits<uid_t>::max()) return std::nullopt;
  return Domain{Domain::Kind::gui, *user};
}

std::optional<ServiceTarget> parseServiceTarget(std::string_view text) {
  std::size_t split = text.rfind('/');
  if (split == std::string_view::npos) return std::nullopt;
  std::optional<Domain> domain = parseDomainTarget(text.substr(0, split));
  std::string_view label = text.substr(split + 1);
  if (!domain || !isValidLabel(label)) return std::nullopt;
  return ServiceTarget{*domain, std::string(label)};
}

bool mayChangeDomain(uid_t caller, const Domain& domain) {
  return caller == 0 || (domain.kind == Domain::Kind::gui && domain.uid == caller);
}

}  // namespace kavrel::launchd
