#pragma once
// Ends the server when the desktop product that started it is gone.

#include <functional>
#include <memory>

#include "capture-server/src/os/dispatch.h"
#include "capture-server/src/os/process.h"

namespace qmaudio::ParentWatch {

// Calls on_exit on the queue when the process exits, also when it was gone before the
// watch existed. Keep the returned watch alive.
std::shared_ptr<IEventSource> start(int pid, DispatchQueue& queue, std::function<void()> on_exit);

}  // namespace qmaudio::ParentWatch
