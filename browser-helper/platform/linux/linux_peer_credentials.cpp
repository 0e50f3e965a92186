#include "browser-helper/platform/linux/linux_peer_credentials.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace platform::linux_os {
namespace {

// The process a pidfd names, from the descriptor's fdinfo: -1 once it has exited.
std::optional<std::int32_t> pid_of_pidfd(int pidfd) {
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(pidfd));
  std::string line;
  while (std::getline(info, line)) {
    if (line.rfind("Pid:", 0) == 0) return static_cast<std::int32_t>(std::stol(line.substr(4)));
  }
  return std::nullopt;
}

bool alive(int pidfd) { return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0; }

}  // namespace

std::optional<std::uint64_t> process_start_time(std::int32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name may hold blanks and parentheses: the fields start after its last ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  // After the name come state (field 3) ... start time (field 22): skip 19 fields.
  for (int i = 3; i < 22; ++i) {
    if (!(fields >> field)) return std::nullopt;
  }
  std::uint64_t start = 0;
  if (!(fields >> start)) return std::nullopt;
  return start;
}

std::uint32_t LinuxPeerCredentials::real_uid() { return ::getuid(); }

std::optional<peer::PeerCredentials> LinuxPeerCredentials::peer(int socket_fd) {
  ucred credentials{};
  socklen_t length = sizeof(credentials);
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
  if (length != sizeof(credentials) || credentials.pid <= 0) return std::nullopt;
  return peer::PeerCredentials{credentials.pid, credentials.uid};
}

std::optional<peer::ProcessToken> LinuxPeerCredentials::pin(int socket_fd, std::int32_t pid) {
  peer::ProcessToken token;
  int pidfd = -1;
  socklen_t length = sizeof(pidfd);
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &length) == 0 && length == sizeof(pidfd)) {
    // The kernel's own hold on the peer: it names the connecting process even if its id was reused.
    const auto held = pid_of_pidfd(pidfd);
    token.pid = held.value_or(-1);
  } else {
    pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return std::nullopt;
    token.pid = pid;
  }
  token.handle = pidfd;
  const auto start = token.pid > 0 ? process_start_time(token.pid) : std::nullopt;
  if (!start || !alive(pidfd)) {
    ::close(pidfd);
    return std::nullopt;
  }
  token.start_time = *start;
  return token;
}

bool LinuxPeerCredentials::still_same(const peer::ProcessToken& token) {
  if (token.handle < 0 || !alive(token.handle)) return false;
  return process_start_time(token.pid) == token.start_time;
}

void LinuxPeerCredentials::release(peer::ProcessToken& token) {
  if (token.handle >= 0) ::close(token.handle);
  token.handle = -1;
}

}  // namespace platform::linux_os
