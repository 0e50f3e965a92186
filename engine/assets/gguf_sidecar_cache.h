#pragma once

#include <filesystem>

namespace engine::assets {

// Unpacks the files embedded in a GGUF container into a cache folder, so that code which
// expects a model directory finds them, and returns that folder:
// <temp>/vocalith-<uid>/vocalith-gguf/<hash of path, size and modification time>.
// The per-user directory is created private (0700) and must stay owned by this user and
// closed to others; files are written under a temporary name and renamed into place, so
// no other local user can plant links or see half-written files. An unchanged GGUF maps
// to the same folder on every run and a target whose bytes already match is left alone.
std::filesystem::path materialize_gguf_sidecars(const std::filesystem::path& path);

// The private per-user directory below the system's temporary directory that holds the
// unpacking cache, created when missing. Throws when it exists but is not a directory
// owned by this user with no access for others.
std::filesystem::path private_sidecar_cache_root();

}  // namespace engine::assets
