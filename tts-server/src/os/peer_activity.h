#pragma once

// What the system knows of a connected peer's sending, whatever the reader has taken yet.

#include <chrono>
#include <optional>

namespace qmtts {

struct PeerActivity {
    // Whether the peer has sent any byte since it connected.
    bool sent_any = false;
    // Since its last byte arrived, or since it connected when none has: a connection that
    // waited in the listen queue has waited there too.
    std::chrono::milliseconds quiet{0};
};

// Nothing when the system does not tell.
std::optional<PeerActivity> peer_activity(int socket);

}  // namespace qmtts
