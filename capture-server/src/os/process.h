#pragma once
// This process and others: ids, the executable, exit, signals and watching a process end.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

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

// Lets SIGTERM end the process again, for runs that serve nothing and have no shutdown
// of their own.
void allow_termination_signal();

// A child run of an executable: standard input and error on the null device, standard
// output into a pipe for the caller, default signal handling. A child still running
// when its handle goes is ended and reaped in the background.
class ChildProcess {
 public:
  // Nothing when it cannot be started.
  static std::unique_ptr<ChildProcess> launch(const std::string& executable, const std::vector<std::string>& arguments);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The read end of the child's standard output; the caller owns it from now on.
  int take_output();
  // Asks the child to end (SIGTERM).
  void terminate();
  // Waits for the child to end: its exit status, or 128 + the signal that ended it.
  int wait_until_exit();

  ChildProcess(int pid, int output);

 private:
  int pid_ = -1;
  int output_ = -1;
  bool reaped_ = false;
};

enum class ProcessProbe { alive, gone };
// Signal 0: gone only when the system says no such process; any other failure counts as
// alive.
ProcessProbe probe_process(int pid);

}  // namespace qmaudio
