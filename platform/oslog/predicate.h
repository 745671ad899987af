#pragma once

// The part of the Mac's predicate language that `log` understands:
//
//   key op value, joined with AND / &&, OR / ||, NOT / !, and parentheses
//   keys     subsystem, category, process, processImagePath, eventMessage, messageType,
//            processID, userID
//   ops      == (or =), !=, BEGINSWITH, ENDSWITH, CONTAINS, each optionally with [c]
//            (case-insensitive); messageType, processID and userID take == and != only
//   values   "text" or 'text' (with \" \' \\ escapes), numbers, and for messageType the
//            bare words default, info, debug, error, fault
//
// Keywords are case-insensitive, as on the Mac.

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "platform/oslog/record.h"

namespace kavrel::oslog {

class Predicate {
 public:
  // The predicate, or a message saying what is wrong with it and where.
  static std::variant<Predicate, std::string> parse(std::string_view text);
  // The predicate that every record matches.
  Predicate();
  ~Predicate();
  Predicate(Predicate&&) noexcept;
  Predicate& operator=(Predicate&&) noexcept;

  bool matches(const Record& record) const;

  struct Node;

 private:
  explicit Predicate(std::unique_ptr<Node> root);
  std::unique_ptr<Node> root_;
};

}  // namespace kavrel::oslog
