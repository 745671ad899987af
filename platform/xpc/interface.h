#pragma once

#include "common/helper_power_protocol.h"

namespace kavrel::xpc {

// The operations one side declares for a connection, from a declaration table. An
// exported interface decides which calls the serving side accepts and with which argument
// types; a remote object interface decides which proxies a client can obtain.
class Interface {
 public:
  template <class P>
  static Interface withProtocol() {
    return Interface(P::declaration);
  }

  const InterfaceDeclaration& declaration() const { return *declaration_; }
  // Whether this interface was made from P.
  template <class P>
  bool isProtocol() const {
    return declaration_ == &P::declaration;
  }

 private:
  explicit Interface(const InterfaceDeclaration& declaration) : declaration_(&declaration) {}

  const InterfaceDeclaration* declaration_;
};

}  // namespace kavrel::xpc
