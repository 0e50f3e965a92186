#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "capture-server/platform/linux/sysctl_process_lister.h"

namespace qmaudio::platform {
namespace {

TEST(SysctlProcessLister, ParsesTheParentAfterTheCommand) {
  EXPECT_EQ(SysctlProcessLister::parentOf("123 (sh) S 45 123 123 0"), 45);
  EXPECT_EQ(SysctlProcessLister::parentOf("7 (a) b) (c) R 1 7 7"), 1);  // a command with parentheses and blanks
  EXPECT_EQ(SysctlProcessLister::parentOf("7 (x) S"), std::nullopt);
  EXPECT_EQ(SysctlProcessLister::parentOf(""), std::nullopt);
}

// A child and a grandchild started here join this process's family.
TEST(SysctlProcessLister, ChildrenOfTheRealProcessTableJoinTheFamily) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const pid_t grandchild = ::fork();
    if (grandchild == 0) {
      ::pause();
      ::_exit(0);
    }
    ::pause();
    ::_exit(0);
  }
  const SysctlProcessLister lister;
  std::optional<std::int32_t> grandchild;
  // The grandchild exists once the child has forked it; the wait is bounded only as a guard.
  for (int attempt = 0; attempt < 2000 && !grandchild; ++attempt) {
    for (const ProcessEntry& entry : lister.list())
      if (entry.ppid == child) grandchild = entry.pid;
    if (!grandchild) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::vector<ProcessEntry> entries = lister.list();
  const std::set<std::int32_t> family = OwnProcesses::family(::getpid(), entries);
  if (grandchild) ::kill(*grandchild, SIGKILL);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(grandchild);
  EXPECT_TRUE(family.count(child));
  EXPECT_TRUE(family.count(*grandchild));
  EXPECT_FALSE(family.count(1));
  for (const ProcessEntry& entry : entries) EXPECT_EQ(entry.responsible, std::nullopt);  // no such call here
}

}  // namespace
}  // namespace qmaudio::platform
