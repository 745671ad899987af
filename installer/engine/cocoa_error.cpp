/*
 * Turns the installer's Cocoa codes into sentences and provides the one category object that their
 * std::error_code values refer to.
 */
#include "installer/engine/cocoa_error.h"

namespace kavrel::installer {
namespace {

class CocoaErrorCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "NSCocoaErrorDomain"; }
  std::string message(int code) const override {
    switch (static_cast<CocoaError>(code)) {
      case CocoaError::fileNoSuchFile:
        return "The file doesn’t exist.";
      case CocoaError::fileWriteUnknown:
        return "The file couldn’t be saved.";
    }
    return "The operation couldn’t be completed. (Cocoa error " + std::to_string(code) + ".)";
  }
};

}  // namespace

const std::error_category& cocoaErrorCategory() {
  // Error codes compare categories by address, so one static instance has to serve all callers.
  static const CocoaErrorCategory category;
  return category;
}

}  // namespace kavrel::installer
