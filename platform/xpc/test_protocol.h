#pragma once

// The runtime's own protocol for its tests, fuzzer and benchmark: a service declaration of
// four operations with every wire type in its arguments and replies, and a client
// declaration of three of them, as a product's two sides declare one protocol each. The
// runtime knows no product, and neither do its tests.

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "platform/xpc/glue.h"
#include "platform/xpc/interface.h"

namespace kavrel::xpc::testing {

using StatusReply = std::function<void(bool succeeded, std::optional<std::string> message)>;
using PingReply = std::function<void(std::string text)>;

namespace operations {
inline constexpr std::array<WireType, 0> none{};
inline constexpr std::array boolean{WireType::Bool};
inline constexpr std::array string{WireType::String};
inline constexpr std::array status{WireType::Bool, WireType::OptionalString};

inline constexpr OperationDeclaration setFlag{"setFlag:reply:", boolean, status};
inline constexpr OperationDeclaration ping{"pingWithReply:", none, string};
inline constexpr OperationDeclaration store{"storeName:reply:", string, status};
inline constexpr OperationDeclaration clear{"clearWithReply:", none, status};
}  // namespace operations

// The serving side's declaration, in slot order.
class ServiceProtocol {
 public:
  using Protocol = ServiceProtocol;
  virtual ~ServiceProtocol() = default;
  virtual void setFlag(bool enabled, StatusReply reply) = 0;
  virtual void ping(PingReply reply) = 0;
  virtual void store(std::string name, StatusReply reply) = 0;
  virtual void clear(StatusReply reply) = 0;

  static constexpr std::array<OperationDeclaration, 4> operations{
      operations::setFlag, operations::ping, operations::store, operations::clear};
  static constexpr InterfaceDeclaration declaration{"testing.ServiceProtocol", operations};
};

// The client's declaration: the service's operations without the flag.
class ClientProtocol {
 public:
  using Protocol = ClientProtocol;
  virtual ~ClientProtocol() = default;
  virtual void ping(PingReply reply) = 0;
  virtual void store(std::string name, StatusReply reply) = 0;
  virtual void clear(StatusReply reply) = 0;

  static constexpr std::array<OperationDeclaration, 3> operations{
      operations::ping, operations::store, operations::clear};
  static constexpr InterfaceDeclaration declaration{"testing.ClientProtocol", operations};
};

// A service that only needs to answer pings, with the text it was made with; every other
// request fails.
class PingService final : public ServiceProtocol {
 public:
  explicit PingService(std::string answer = "pong") : answer_(std::move(answer)) {}
  void setFlag(bool, StatusReply reply) override { reply(false, std::nullopt); }
  void ping(PingReply reply) override { reply(answer_); }
  void store(std::string, StatusReply reply) override { reply(false, std::nullopt); }
  void clear(StatusReply reply) override { reply(false, std::nullopt); }

 private:
  std::string answer_;
};

}  // namespace kavrel::xpc::testing

namespace kavrel::xpc {

template <>
struct ProtocolGlue<testing::ServiceProtocol> {
  using P = testing::ServiceProtocol;
  using Exported = ExportedMethods<P, &P::setFlag, &P::ping, &P::store, &P::clear>;

  class Proxy final : public P {
   public:
    explicit Proxy(RemoteCalls remote) : remote_(std::move(remote)) {}
    void setFlag(bool enabled, testing::StatusReply reply) override {
      remote_.call<P, testing::operations::setFlag>(std::move(reply), enabled);
    }
    void ping(testing::PingReply reply) override {
      remote_.call<P, testing::operations::ping>(std::move(reply));
    }
    void store(std::string name, testing::StatusReply reply) override {
      remote_.call<P, testing::operations::store>(std::move(reply), std::move(name));
    }
    void clear(testing::StatusReply reply) override {
      remote_.call<P, testing::operations::clear>(std::move(reply));
    }

   private:
    RemoteCalls remote_;
  };
};

template <>
struct ProtocolGlue<testing::ClientProtocol> {
  using P = testing::ClientProtocol;
  using Exported = ExportedMethods<P, &P::ping, &P::store, &P::clear>;

  class Proxy final : public P {
   public:
    explicit Proxy(RemoteCalls remote) : remote_(std::move(remote)) {}
    void ping(testing::PingReply reply) override {
      remote_.call<P, testing::operations::ping>(std::move(reply));
    }
    void store(std::string name, testing::StatusReply reply) override {
      remote_.call<P, testing::operations::store>(std::move(reply), std::move(name));
    }
    void clear(testing::StatusReply reply) override {
      remote_.call<P, testing::operations::clear>(std::move(reply));
    }

   private:
    RemoteCalls remote_;
  };
};

}  // namespace kavrel::xpc
