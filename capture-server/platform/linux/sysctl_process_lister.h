#pragma once
// The kernel's process table as the own-process family needs it: every process with its
// parent, read from /proc. The responsible-process call is looked up by name in the
// running program once; where the system has none (Linux), no entry names a responsible
// process and the family follows parent links only.

#include "capture-server/src/video/own_processes.h"

namespace qmaudio::platform {

class SysctlProcessLister final : public ProcessLister {
 public:
  std::vector<ProcessEntry> list() const override;

  // The ppid field of one /proc/<pid>/stat text; nothing when it does not parse.
  static std::optional<std::int32_t> parentOf(const std::string& stat);
};

}  // namespace qmaudio::platform
