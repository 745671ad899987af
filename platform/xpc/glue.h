#pragma once

// The typed glue between declaration classes and the generic runtime. A declaration class
// lists its operations as a table; ExportedMethods turns a call from the wire into a call of
// the matching member function, RemoteCalls turns a proxy's member call into a frame. Both
// check at compile time that the C++ signatures agree with the table.

#include <algorithm>
#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/xpc/interface.h"
#include "platform/xpc/wire.h"

namespace kavrel::xpc {

class Connection;
struct Error;

// Sends the reply of one call, at most once. Safe to call from any thread, late, or after
// the connection has ended (the reply is then dropped).
class ReplySender {
 public:
  ReplySender(std::weak_ptr<Connection> connection, std::uint64_t callId,
              const OperationDeclaration& operation);
  void send(std::vector<wire::Value> values) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Type-erased exported object: what a serving connection dispatches calls into.
class ExportedObject {
 public:
  virtual ~ExportedObject() = default;
  // Calls the operation named by the selector. False when the object has no operation of
  // that selector or the arguments do not have its declared types.
  virtual bool dispatch(std::string_view selector, std::vector<wire::Value>& arguments,
                        const ReplySender& reply) = 0;
};

// The client side of a proxy: sends one call on the connection. Exactly one of onReply
// (with values of the declared reply types) and the proxy's error handler runs, on a
// runtime thread.
class RemoteCalls {
 public:
  using ErrorHandler = std::function<void(const Error&)>;

  RemoteCalls(std::shared_ptr<Connection> connection, std::shared_ptr<const ErrorHandler> onError)
      : connection_(std::move(connection)), onError_(std::move(onError)) {}

  template <class P, const OperationDeclaration& Op, class... R, class... A>
  void call(std::function<void(R...)> reply, A&&... arguments) const;

 private:
  void send(const OperationDeclaration& operation, std::vector<wire::Value> arguments,
            std::function<void(std::vector<wire::Value>&)> onReply) const;

  std::shared_ptr<Connection> connection_;
  std::shared_ptr<const ErrorHandler> onError_;
};

// The typed glue of a declaration class P, specialised by the product beside P: `Exported`
// (an ExportedMethods over P's member functions) and `Proxy` (a class implementing P by
// forwarding each member to RemoteCalls::call). The runtime finds it through this trait
// alone, so it serves any product whose glue is visible where the product uses it.
template <class P>
struct ProtocolGlue;

// The declaration class an object of type T is exported as: the `Protocol` that every
// declaration class names itself by, inherited by the classes implementing it.
template <class T>
using ProtocolOf = typename T::Protocol;

namespace detail {

template <class T>
struct WireTypeOf;
template <>
struct WireTypeOf<bool> {
  static constexpr WireType value = WireType::Bool;
};
template <>
struct WireTypeOf<std::string> {
  static constexpr WireType value = WireType::String;
};
template <>
struct WireTypeOf<std::optional<std::string>> {
  static constexpr WireType value = WireType::OptionalString;
};

template <class... T>
constexpr bool declares(std::span<const WireType> types) {
  constexpr std::array<WireType, sizeof...(T)> mine{WireTypeOf<std::remove_cvref_t<T>>::value...};
  return std::ranges::equal(mine, types);
}

inline wire::Value toValue(bool value) {
  return value;
}
inline wire::Value toValue(std::string value) {
  return value;
}
inline wire::Value toValue(std::optional<std::string> value) {
  if (value) return std::move(*value);
  return std::monostate{};
}

// Only called on values already checked against the declared type; a nil argument for a
// string is the empty string.
template <class T>
T fromValue(wire::Value& value) {
  if constexpr (std::is_same_v<T, bool>) {
    return std::get<bool>(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (std::string* s = std::get_if<std::string>(&value)) return std::move(*s);
    return std::string();
  } else {
    static_assert(std::is_same_v<T, std::optional<std::string>>);
    if (std::string* s = std::get_if<std::string>(&value)) return std::move(*s);
    return std::nullopt;
  }
}

template <class F>
struct ReplyTraits;
template <class... R>
struct ReplyTraits<std::function<void(R...)>> {
  static constexpr bool declaredBy(std::span<const WireType> types) {
    return declares<R...>(types);
  }
  static std::function<void(R...)> sending(ReplySender sender) {
    return [sender = std::move(sender)](R... values) {
      sender.send(std::vector<wire::Value>{toValue(std::move(values))...});
    };
  }
  static void deliver(const std::function<void(R...)>& reply, std::vector<wire::Value>& values) {
    deliver(reply, values, std::index_sequence_for<R...>{});
  }
  template <std::size_t... I>
  static void deliver(const std::function<void(R...)>& reply, std::vector<wire::Value>& values,
                      std::index_sequence<I...>) {
    reply(fromValue<R>(values[I])...);
  }
};

template <class M>
struct MethodTraits;
template <class P, class... Params>
struct MethodTraits<void (P::*)(Params...)> {
  static_assert(sizeof...(Params) >= 1, "the last parameter is the reply");
  using Parameters = std::tuple<std::remove_cvref_t<Params>...>;
  static constexpr std::size_t arity = sizeof...(Params) - 1;
  using Reply = std::tuple_element_t<arity, Parameters>;

  static constexpr bool declaredBy(const OperationDeclaration& op) {
    return argumentsDeclaredBy(op.arguments, std::make_index_sequence<arity>{}) &&
           ReplyTraits<Reply>::declaredBy(op.reply);
  }
  template <std::size_t... I>
  static constexpr bool argumentsDeclaredBy(std::span<const WireType> types,
                                            std::index_sequence<I...>) {
    return declares<std::tuple_element_t<I, Parameters>...>(types);
  }
};

}  // namespace detail

// Dispatch into a P, one member function per slot of P's declaration table, in slot order.
template <class P, auto... Methods>
class ExportedMethods final : public ExportedObject {
  static_assert(sizeof...(Methods) == P::operations.size(), "one member function per slot");

  template <std::size_t... I>
  static constexpr bool slotsMatch(std::index_sequence<I...>) {
    return (detail::MethodTraits<decltype(Methods)>::declaredBy(P::operations[I]) && ...);
  }
  static_assert(slotsMatch(std::index_sequence_for<decltype(Methods)...>{}),
                "member function signatures must match the declaration table, slot by slot");

 public:
  explicit ExportedMethods(std::shared_ptr<P> object) : object_(std::move(object)) {}

  bool dispatch(std::string_view selector, std::vector<wire::Value>& arguments,
                const ReplySender& reply) override {
    const OperationDeclaration* op = P::declaration.find(selector);
    if (op == nullptr || !object_ || !wire::matchesArguments(arguments, op->arguments)) {
      return false;
    }
    const auto slot = static_cast<std::size_t>(op - P::operations.data());
    return dispatchSlot(slot, arguments, reply, std::index_sequence_for<decltype(Methods)...>{});
  }

 private:
  template <std::size_t... I>
  bool dispatchSlot(std::size_t slot, std::vector<wire::Value>& arguments, const ReplySender& reply,
                    std::index_sequence<I...>) {
    return ((slot == I && (invoke<Methods>(arguments, reply), true)) || ...);
  }

  template <auto Method>
  void invoke(std::vector<wire::Value>& arguments, const ReplySender& reply) {
    using Traits = detail::MethodTraits<decltype(Method)>;
    invoke<Method, Traits>(arguments, reply, std::make_index_sequence<Traits::arity>{});
  }
  template <auto Method, class Traits, std::size_t... I>
  void invoke(std::vector<wire::Value>& arguments, const ReplySender& reply,
              std::index_sequence<I...>) {
    using Reply = typename Traits::Reply;
    ((*object_).*Method)(
        detail::fromValue<std::tuple_element_t<I, typename Traits::Parameters>>(arguments[I])...,
        detail::ReplyTraits<Reply>::sending(reply));
  }

  std::shared_ptr<P> object_;
};

template <class P, const OperationDeclaration& Op, class... R, class... A>
void RemoteCalls::call(std::function<void(R...)> reply, A&&... arguments) const {
  static_assert(P::declaration.declares(Op.selector), "P does not declare this operation");
  static_assert(detail::declares<A...>(Op.arguments), "argument types differ from the table");
  static_assert(detail::declares<R...>(Op.reply), "reply types differ from the table");
  std::vector<wire::Value> values;
  values.reserve(sizeof...(A));
  (values.push_back(detail::toValue(std::forward<A>(arguments))), ...);
  send(*P::declaration.find(Op.selector), std::move(values),
       [reply = std::move(reply)](std::vector<wire::Value>& replyValues) {
         if (reply) detail::ReplyTraits<std::function<void(R...)>>::deliver(reply, replyValues);
       });
}

}  // namespace kavrel::xpc
