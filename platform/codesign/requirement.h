#pragma once

// Code requirements, as text in a subset of the platform's requirement language:
//
//   requirement := or-term
//   or-term     := and-term { "or" and-term }
//   and-term    := primary { "and" primary }
//   primary     := "(" or-term ")"
//                | "identifier" [ "=" ] STRING
//                | "anchor" "apple" "generic"
//                | "certificate" "leaf" "[" "subject.OU" "]" "=" STRING
//
// STRING is double-quoted, with \" and \\ as its only escapes. "and" binds tighter than
// "or". A requirement is compiled once and can then be evaluated any number of times, on
// any thread.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/codesign/status.h"

namespace kavrel::codesign {

// What a requirement is judged against: facts of a signature that has been verified.
struct RequirementSubject {
  std::string_view identifier;
  std::optional<std::string_view> leafOrganizationalUnit;
  bool anchoredAtPlatformRoot = false;  // the chain ends at a platform trust anchor
};

class Requirement {
 public:
  static constexpr std::size_t maxTextSize = 4096;
  static constexpr int maxNesting = 32;

  // Compiles text. On failure returns requirementInvalid and, when error is given, a
  // message naming the fault and its offset.
  static Status create(std::string_view text, Requirement& out, std::string* error = nullptr);

  Requirement() = default;  // an empty requirement, which no call accepts
  bool empty() const { return program_ == nullptr; }
  const std::string& text() const;

  bool isSatisfiedBy(const RequirementSubject& subject) const;

  struct Program;

 private:
  std::shared_ptr<const Program> program_;
};

}  // namespace kavrel::codesign
