#pragma once

// The unified log, as a program sees it: a log object for a subsystem and a category, and
// one call per level. The format is printf's, checked against the arguments when the
// program is compiled. As on the Mac, a string argument is shown as "<private>" unless its
// specifier says so ("%{public}s"), and numbers are shown unless their specifier says
// "%{private}". What is private never leaves the process: it is replaced before sending.
// A formatted message longer than 1 KiB is cut there.
//
// Sending never blocks and never fails the caller: when logd is absent or behind, the
// message is dropped (and counted, so that logd can say how many were lost). Safe from any
// thread; not from a signal handler.
//
//   static const auto log = kavrel::oslog::os_log_create("com.kavrel.app.helper", "runner");
//   os_log_error(log, "%{public}s exited with status %d", tool.c_str(), status);

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/oslog/format.h"

namespace kavrel::oslog {

// The Mac's values, which the store and `log show --style json` carry.
enum class LogType : std::uint8_t {
  defaultType = 0x00,
  info = 0x01,
  debug = 0x02,
  error = 0x10,
  fault = 0x11,
};

// Longest formatted message, subsystem and category; longer ones are cut.
inline constexpr std::size_t kMaxMessageBytes = 1024;
inline constexpr std::size_t kMaxNameBytes = 255;

namespace detail {
class Sender;
}

// A subsystem ("com.kavrel.app.helper") and a category ("authorization"). Cheap to copy;
// usually made once, as a static.
class Log {
 public:
  // Sends through `sender` instead of to logd: for tests of the sending itself.
  Log(std::string_view subsystem, std::string_view category, detail::Sender& sender);

  const std::string& subsystem() const { return subsystem_; }
  const std::string& category() const { return category_; }
  detail::Sender& sender() const { return *sender_; }

 private:
  std::string subsystem_;
  std::string category_;
  detail::Sender* sender_;
};

// A log object that sends to logd. Names longer than kMaxNameBytes are cut.
Log os_log_create(std::string_view subsystem, std::string_view category);

// Waits, at most `limit`, until logd has read what this process has sent: for a program
// about to exit, whose identity logd reads from the running process. Never needed for
// correctness; later messages go on a new connection.
void waitUntilLogRead(std::chrono::milliseconds limit) noexcept;

namespace detail {
// Formats and sends; never throws, never blocks.
void send(const Log& log, LogType type, std::string_view format, const Argument* arguments,
          std::size_t count) noexcept;
}  // namespace detail

template <typename... Args>
void os_log_with_type(const Log& log, LogType type,
                      FormatString<std::type_identity_t<Args>...> format,
                      const Args&... args) noexcept {
  if constexpr (sizeof...(Args) == 0) {
    detail::send(log, type, format.text(), nullptr, 0);
  } else {
    const detail::Argument arguments[] = {detail::Argument::of(args)...};
    detail::send(log, type, format.text(), arguments, sizeof...(Args));
  }
}

template <typename... Args>
void os_log(const Log& log, FormatString<std::type_identity_t<Args>...> format,
            const Args&... args) noexcept {
  os_log_with_type<Args...>(log, LogType::defaultType, format, args...);
}
template <typename... Args>
void os_log_info(const Log& log, FormatString<std::type_identity_t<Args>...> format,
                 const Args&... args) noexcept {
  os_log_with_type<Args...>(log, LogType::info, format, args...);
}
template <typename... Args>
void os_log_debug(const Log& log, FormatString<std::type_identity_t<Args>...> format,
                  const Args&... args) noexcept {
  os_log_with_type<Args...>(log, LogType::debug, format, args...);
}
template <typename... Args>
void os_log_error(const Log& log, FormatString<std::type_identity_t<Args>...> format,
                  const Args&... args) noexcept {
  os_log_with_type<Args...>(log, LogType::error, format, args...);
}
template <typename... Args>
void os_log_fault(const Log& log, FormatString<std::type_identity_t<Args>...> format,
                  const Args&... args) noexcept {
  os_log_with_type<Args...>(log, LogType::fault, format, args...);
}

}  // namespace kavrel::oslog
