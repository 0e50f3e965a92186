// The peer check end to end on real sockets and processes: the desktop stand-in is this test
// process, listening; the helper stand-in is a forked process that connects and classifies.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "browser-helper/platform/linux/linux_code_signing.h"
#include "browser-helper/platform/linux/linux_peer_credentials.h"
#include "browser-helper/src/peer/admission.h"
#include "browser-helper/src/peer/code_requirement.h"
#include "browser-helper/src/peer/code_signature.h"
#include "tests/browser-helper/desktop_socket.h"
#include "tests/browser-helper/read_to_end.h"

namespace {

namespace fs = std::filesystem;
using browser_helper_test::listen_unix;
using platform::linux_os::LinuxCodeSigning;
using platform::linux_os::LinuxPeerCredentials;

struct HelperRun {
  int exit_status = -1;
  std::string errors;
};

// The helper's side: connect, check the peer, and on admission say one line. Its exit status is the
// program's (0 admitted, 1 connect failed, 3 refused).
int helper_main(const std::string& path, LinuxCodeSigning& signing, int error_fd) {
  const auto sink = [error_fd](std::string_view line) { (void)!::write(error_fd, line.data(), line.size()); };
  const auto socket_fd = peer::connect_to_desktop(path, sink);
  if (!socket_fd) return peer::kExitConnectFailed;
  LinuxPeerCredentials credentials;
  peer::CodeSignature verifier(credentials, signing);
  if (!peer::admit_peer(*socket_fd, verifier, sink)) return peer::kExitPeerRefused;
  (void)!::write(*socket_fd, "hello\n", 6);
  ::close(*socket_fd);
  return 0;
}

// Runs the helper as a child of this process, or, with `grandchild`, as a child of a child, so
// that its parent is not the listening process.
HelperRun run_helper(const std::function<int(int error_fd)>& helper, bool grandchild) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    if (!grandchild) ::_exit(helper(pipe_fds[1]));
    const pid_t inner = ::fork();
    if (inner == 0) ::_exit(helper(pipe_fds[1]));
    int status = 0;
    ::waitpid(inner, &status, 0);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 99);
  }
  ::close(pipe_fds[1]);
  HelperRun run;
  run.errors = browser_helper_test::read_to_end(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// What the desktop side received on the helper's connection until it was closed.
std::string drain_connection(int listener) {
  const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (connection < 0) return "<no connection>";
  return browser_helper_test::read_to_end(connection);
}

class LinuxPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/bh-peer-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    socket_path = dir / "desktop.sock";
    listener = listen_unix(socket_path, 0600);
    ASSERT_GE(listener, 0);
  }
  void TearDown() override {
    ::close(listener);
    fs::remove_all(dir);
  }

  // A helper that serves its parent and the allow-listed digests, run as child or grandchild.
  HelperRun run_connecting_helper(std::vector<std::string> allowed, bool grandchild) {
    return run_helper(
        [&](int error_fd) {
          LinuxCodeSigning signing(allowed, static_cast<std::int32_t>(::getppid()));
          return helper_main(socket_path, signing, error_fd);
        },
        grandchild);
  }

  fs::path dir;
  fs::path socket_path;
  int listener = -1;
};

TEST_F(LinuxPeerTest, TheProcessThatStartedTheHelperIsServed) {
  const auto run = run_connecting_helper({}, false);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(run.errors, "");
  EXPECT_EQ(drain_connection(listener), "hello\n");
}

TEST_F(LinuxPeerTest, APeerThatDidNotStartTheHelperIsRefusedSilently) {
  const auto run = run_connecting_helper({}, true);
  EXPECT_EQ(run.exit_status, 3);
  EXPECT_EQ(run.errors, "[browser-helper] refused a peer (pid " + std::to_string(::getpid()) + ", Unsigned)\n");
  EXPECT_EQ(drain_connection(listener), "");  // nothing written, and the connection was closed
}

TEST_F(LinuxPeerTest, AnAllowListedExecutableIsServedWithoutBeingTheParent) {
  const auto digest = platform::linux_os::sha256_of_file("/proc/self/exe");
  ASSERT_TRUE(digest.has_value());
  const auto run = run_connecting_helper({std::string(64, '0'), *digest}, true);
  EXPECT_EQ(run.exit_status, 0);
  EXPECT_EQ(drain_connection(listener), "hello\n");
}

TEST_F(LinuxPeerTest, ConnectFailureEndsWithStatusOne) {
  ::chmod(socket_path.c_str(), 0660);
  const auto run = run_connecting_helper({}, false);
  EXPECT_EQ(run.exit_status, 1);
  EXPECT_EQ(run.errors, "[browser-helper] cannot connect: permission denied\n");
}

TEST_F(LinuxPeerTest, APeerOfAnotherUserIsUnsignedEvenWhenItIsTheParent) {
  if (::getuid() != 0) GTEST_SKIP() << "running a listener as another user needs root";
  const fs::path shared_dir = dir / "shared";
  fs::create_directory(shared_dir);
  ::chmod(dir.c_str(), 0711);
  ::chmod(shared_dir.c_str(), 0777);
  const fs::path other_socket = shared_dir / "other.sock";
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t other = ::fork();
  if (other == 0) {
    ::close(ready[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    const int fd = listen_unix(other_socket, 0666);
    (void)!::write(ready[1], fd >= 0 ? "1" : "0", 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  // The other user's listener waits forever: end it on every path out of this test.
  struct Reaper {
    pid_t pid;
    ~Reaper() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } reaper{other};
  char flag = '0';
  ASSERT_EQ(::read(ready[0], &flag, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(flag, '1');

  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, other_socket.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  LinuxPeerCredentials credentials;
  LinuxCodeSigning signing({}, other);  // even as "the parent" it is refused
  peer::CodeSignature verifier(credentials, signing);
  const auto verdict = verifier.classify(fd);
  ::close(fd);
  EXPECT_EQ(peer::refusal_line(verdict), "[browser-helper] refused a peer (pid " + std::to_string(other) + ", Unsigned)\n");
}

TEST(LinuxCodeSigning, JudgesOnlyTheDesktopRequirementOfThisBuild) {
  // This process as its own "parent": it started before itself, so only the requirement text decides.
  const auto self = static_cast<std::int32_t>(::getpid());
  LinuxCodeSigning signing({}, self);
  const auto start = platform::linux_os::process_start_time(self);
  ASSERT_TRUE(start.has_value());
  const peer::Code code{self, *start};
  EXPECT_TRUE(signing.satisfies(code, peer::desktop_requirement()));
  EXPECT_FALSE(signing.satisfies(code, "anchor apple generic"));
  EXPECT_FALSE(signing.satisfies(code, peer::desktop_requirement("app.quillmarsh.desktop", "ZZZZZZZZZZ")));
  EXPECT_FALSE(signing.satisfies(code, "not a requirement"));
}

TEST(ProcessStartTime, IsReadForLiveProcessesOnly) {
  EXPECT_TRUE(platform::linux_os::process_start_time(static_cast<std::int32_t>(::getpid())).has_value());
  EXPECT_FALSE(platform::linux_os::process_start_time(-5).has_value());
}

}  // namespace
