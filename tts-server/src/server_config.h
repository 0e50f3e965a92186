#pragma once

#include <string>

namespace qmtts {

// The program's own version label: printed by --version, sent in the READY line and reported
// as "build" by GET /version. The engine has a build version of its own.
inline constexpr const char* k_version_label = "0.9.5-qm.3";

struct ServerConfig {
    std::string root;   // canonical absolute directory; every client path must lie under it
    std::string token;  // 64 lower-case hexadecimal characters, drawn once per process
    int port = 0;       // requested TCP port on 127.0.0.1; 0 for any free port
};

}  // namespace qmtts
