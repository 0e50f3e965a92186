#pragma once
// This process and others: ids, the executable, exit, signals and watching a process end.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "capture-server/src/os/dispatch.h"

namespace qmaudio {

int current_process_id();

// This program's executable file, when the system can tell.
std::optional<std::string> executable_path();

// Flushes standard output and error and ends the process at once, without running
// destructors while worker threads may still use what they would tear down.
[[noreturn]] void exit_process(int code);

// Prepares signal handling; call first thing in main, before any thread exists, so
// every thread inherits it: termination requests are held for a signal source instead
// of ending the process, and a write into a closed pipe or socket fails with an error
// instead of killing the process.
void prepare_process_signals();

// A watch that stays armed while the handle lives; cancel disarms it.
class IEventSource {
 public:
  virtual ~IEventSource() = default;
  virtual void cancel() = 0;
};

// Calls the handler on the queue each time SIGTERM arrives.
std::shared_ptr<IEventSource> watch_termination_signal(DispatchQueue& queue, std::function<void()> handler);

// Calls the handler on the queue once the process has exited.
std::shared_ptr<IEventSource> watch_process_exit(int pid, DispatchQueue& queue, std::function<void()> handler);

enum class ProcessProbe { alive, gone };
// Signal 0: gone only when the system says no such process; any other failure counts as
// alive.
ProcessProbe probe_process(int pid);

}  // namespace qmaudio
