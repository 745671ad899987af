#pragma once

#include <functional>

namespace kavrel::xpc::detail {

// Runs the task on a runtime thread: an idle one when there is one, else a new one. A
// thread that stays idle for a few seconds ends. False when no thread could be had (the
// task has not run and will not).
bool runOnRuntimeThread(std::function<void()> task);

}  // namespace kavrel::xpc::detail
