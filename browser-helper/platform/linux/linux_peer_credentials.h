#pragma once
// Peer credentials on Linux: SO_PEERCRED for the peer's user and process id, a pidfd as the hold
// on the process (the socket's own SO_PEERPIDFD where the kernel has it), and the process start
// time from /proc to tell a replaced process from the one first seen.
#include "browser-helper/src/peer/peer_platform.h"

namespace platform::linux_os {

class LinuxPeerCredentials final : public peer::IPeerCredentials {
 public:
  std::uint32_t real_uid() override;
  std::optional<peer::PeerCredentials> peer(int socket_fd) override;
  std::optional<peer::ProcessToken> pin(int socket_fd, std::int32_t pid) override;
  bool still_same(const peer::ProcessToken& token) override;
  void release(peer::ProcessToken& token) override;
};

// The start time of a process in clock ticks since boot (field 22 of /proc/<pid>/stat).
std::optional<std::uint64_t> process_start_time(std::int32_t pid);

}  // namespace platform::linux_os
