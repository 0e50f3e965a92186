#pragma once

// The speech server's HTTP interface on 127.0.0.1: a bearer token checked before routing,
// GET /version, GET /status, POST /load, POST /unload and POST /synthesize with JSON bodies of
// at most 1 MiB. Loads, unloads and syntheses take turns on the engine through its gate, which
// bounds how many may wait (the rest are answered 503 "busy") and lets loads and unloads go
// ahead of waiting syntheses; the record of the loaded model has a lock of its own, so /status
// and /version answer during them and find a free worker however many syntheses wait. Order:
// the engine, then the state lock.

#include <cstddef>

#include <functional>

#include "tts-server/src/server_config.h"

namespace qmtts {

// Binds, calls on_listening once with the bound port, then serves. False when binding fails
// (on_listening is not called), else the result of the listening loop.
bool serve(const ServerConfig& config, const std::function<void(int)>& on_listening);

// Whether an Authorization header value carries the token: "Bearer " and exactly the token,
// compared over its whole length so the time taken does not reveal where they differ.
bool bearer_matches(const std::string& header, const std::string& token);

// The HTTP worker threads of a server on this machine; the engine admits fewer requests than
// this, so some are always free for /status and /version.
std::size_t http_worker_count();

}  // namespace qmtts
