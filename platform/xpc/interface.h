#pragma once

// How an interface is declared: a table of operations, each a selector with the types of
// its arguments and of its reply. A product declares its protocols with these tables; the
// runtime checks and dispatches calls by them and knows nothing else of the product.

#include <span>
#include <string_view>

namespace kavrel::xpc {

// Types a call argument or a reply value may have.
enum class WireType : unsigned char {
  Bool,
  String,          // present; a nil sent as an argument arrives as the empty string
  OptionalString,  // may be absent (nil)
};

struct OperationDeclaration {
  std::string_view selector;
  std::span<const WireType> arguments;  // without the reply block
  std::span<const WireType> reply;      // the reply block's parameters
};

struct InterfaceDeclaration {
  std::string_view name;
  std::span<const OperationDeclaration> operations;

  // The operation with this selector, or nullptr.
  constexpr const OperationDeclaration* find(std::string_view selector) const {
    for (const OperationDeclaration& operation : operations) {
      if (operation.selector == selector) return &operation;
    }
    return nullptr;
  }
  // Whether an operation has this selector. A loop of its own, because GCC cannot take
  // find's result apart from nullptr in a constant expression under -fsanitize=undefined.
  constexpr bool declares(std::string_view selector) const {
    for (const OperationDeclaration& operation : operations) {
      if (operation.selector == selector) return true;
    }
    return false;
  }
};

// The operations one side declares for a connection, from a declaration class P (which has
// a static `declaration` table). An exported interface decides which calls the serving side
// accepts and with which argument types; a remote object interface decides which proxies a
// client can obtain.
class Interface {
 public:
  template <class P>
  static Interface withProtocol() {
    return Interface(P::declaration);
  }

  const InterfaceDeclaration& declaration() const { return *declaration_; }

 private:
  explicit Interface(const InterfaceDeclaration& declaration) : declaration_(&declaration) {}

  const InterfaceDeclaration* declaration_;
};

}  // namespace kavrel::xpc
