#pragma once

// The speech server's HTTP interface on 127.0.0.1: a bearer token checked before routing,
// GET /version, GET /status, POST /load, POST /unload and POST /synthesize with JSON bodies of
// at most 1 MiB. Loads, unloads and syntheses take turns under the engine lock; the record of
// the loaded model has a lock of its own, so /status and /version answer during them. Lock
// order: engine lock, then state lock.

#include <functional>

#include "tts-server/src/server_config.h"

namespace qmtts {

// Binds, calls on_listening once with the bound port, then serves. False when binding fails
// (on_listening is not called), else the result of the listening loop.
bool serve(const ServerConfig& config, const std::function<void(int)>& on_listening);

// Whether an Authorization header value carries the token: "Bearer " and exactly the token,
// compared over its whole length so the time taken does not reveal where they differ.
bool bearer_matches(const std::string& header, const std::string& token);

}  // namespace qmtts
