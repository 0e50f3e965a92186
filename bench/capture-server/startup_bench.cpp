// The capture server's start-up as the desktop product sees it: from starting the program to
// reading its READY line. Everything the server does before that line delays the whole
// application's readiness, so only what serving needs may load there.

#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

// Milliseconds until the first line on the program's standard output; negative on failure.
double time_to_ready(const std::string& root) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args{QUILLMARSH_AUDIO_EXECUTABLE, "serve", "--root", root, "--parent-pid",
                                std::to_string(::getpid())};
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  const bool spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  double elapsed = -1;
  if (spawned) {
    std::string line;
    char buffer[512];
    pollfd ready{out[0], POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&ready, 1, 10000) == 1) {
      const ssize_t got = ::read(out[0], buffer, sizeof buffer);
      if (got <= 0) break;
      line.append(buffer, static_cast<std::size_t>(got));
    }
    if (line.starts_with("QUILLMARSH_AUDIO_READY ") && line.find('\n') != std::string::npos)
      elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
  }
  ::close(out[0]);
  return elapsed;
}

void BM_ServeUntilReady(benchmark::State& state) {
  char pattern[] = "/tmp/qma-bench-XXXXXX";
  const std::string root = ::mkdtemp(pattern);
  for (auto _ : state) {
    const double ms = time_to_ready(root);
    if (ms < 0) {
      state.SkipWithError("the program did not write its READY line");
      break;
    }
    state.SetIterationTime(ms / 1000.0);
  }
  ::rmdir(root.c_str());
}
BENCHMARK(BM_ServeUntilReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
