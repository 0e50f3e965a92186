// The kernel's own record of the connection: it counts every byte received and stamps the last
// one (the handshake, before any), unread bytes included.
#include <linux/tcp.h>
#include <cstddef>
#include <netinet/in.h>
#include <sys/socket.h>

#include "tts-server/src/os/peer_activity.h"

namespace qmtts {

std::optional<PeerActivity> peer_activity(int socket) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(socket, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 ||
        length < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received) {
        return std::nullopt;
    }
    return PeerActivity{info.tcpi_bytes_received > 0, std::chrono::milliseconds(info.tcpi_last_data_recv)};
}

}  // namespace qmtts
