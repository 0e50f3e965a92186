#include "capture-server/src/app/parent_watch.h"

namespace qmaudio::ParentWatch {

std::shared_ptr<IEventSource> start(int pid, DispatchQueue& queue, std::function<void()> on_exit) {
  auto watch = watch_process_exit(pid, queue, on_exit);
  // The parent may have gone before the watch was armed.
  if (probe_process(pid) == ProcessProbe::gone) queue.async(on_exit);
  return watch;
}

}  // namespace qmaudio::ParentWatch
