#include "browser-helper/platform/linux/linux_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <thread>

extern char** environ;

namespace platform::linux_os {

ax::AxPlatform LinuxSystem::platform() {
  return ax::AxPlatform{*this, *this, *this, *this, *this, *this,
                        [](std::uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }};
}

std::vector<std::int32_t> LinuxSystem::list_pids(std::size_t capacity) {
  std::vector<std::int32_t> pids;
  struct CloseDir {
    void operator()(DIR* dir) const { ::closedir(dir); }
  };
  const std::unique_ptr<DIR, CloseDir> proc(::opendir("/proc"));
  if (!proc) return pids;
  while (const dirent* entry = ::readdir(proc.get())) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    if (pids.size() == capacity) break;
    pids.push_back(static_cast<std::int32_t>(pid));
  }
  return pids;
}

std::optional<std::string> LinuxSystem::pid_path(std::int32_t pid, std::size_t capacity) {
  std::string path(capacity, '\0');
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  const ssize_t length = ::readlink(link.c_str(), path.data(), path.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= capacity) return std::nullopt;
  path.resize(static_cast<std::size_t>(length));
  return path;
}

std::optional<int> LinuxSystem::run(std::string_view program, const std::vector<std::string>& args, Streams streams) {
  std::vector<std::string> storage;
  storage.emplace_back(program);
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : storage) argv.push_back(arg.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (streams == Streams::NullDevice) {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  pid_t child = 0;
  const int spawned = ::posix_spawn(&child, storage.front().c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (!WIFEXITED(status)) return -1;  // killed by a signal: not a successful run
  return WEXITSTATUS(status);
}

}  // namespace platform::linux_os
