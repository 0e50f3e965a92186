#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>

namespace engine::assets {

// Keeps an unpacked folder of the cache in use: while a lease on it lives (in any process), no
// process removes the folder. It is a shared lock on the entry's lock file "<folder>.lock";
// the pruning below takes the exclusive lock without waiting and leaves the entry alone when
// it cannot.
class SidecarFolderLease;

struct LeasedSidecarFolder {
    std::filesystem::path folder;
    std::shared_ptr<const SidecarFolderLease> lease;
};

// How many unpacked folders the cache keeps when no lease holds them, and how long an unused
// folder is kept at most; a folder's last use is when a lease on it was last taken.
inline constexpr std::size_t k_kept_sidecar_folders = 8;
inline constexpr std::chrono::hours k_kept_sidecar_folder_age{24 * 14};

// Unpacks the files embedded in a GGUF container into a cache folder, so that code which
// expects a model directory finds them, and returns that folder with a lease on it:
// <temp>/vocalith-<uid>/vocalith-gguf/<hash of path, size and modification time>.
// The per-user directory is created private (0700) and must stay owned by this user and
// closed to others; files are written under a temporary name and renamed into place, so
// no other local user can plant links or see half-written files. An unchanged GGUF maps
// to the same folder on every run and a target whose bytes already match is left alone.
// Each call then prunes the cache (prune_sidecar_cache with the default bounds), so it holds
// the folders in use and a few recent ones, not one folder per GGUF version ever seen.
LeasedSidecarFolder lease_gguf_sidecars(const std::filesystem::path& path);

// lease_gguf_sidecars without keeping the lease: the folder may be pruned by the next call of
// another model, so this suits only callers that are done with it before then.
std::filesystem::path materialize_gguf_sidecars(const std::filesystem::path& path);

// Removes the cache's unpacked folders (and their lock files) that no lease holds, beyond the
// `kept` most recently used ones and any not used for `max_age`. Only entries this cache made
// (hexadecimal names) are touched; an entry some process holds is skipped, never waited for.
void prune_sidecar_cache(const std::filesystem::path& cache_folder, std::size_t kept,
                         std::chrono::seconds max_age);

// The private per-user directory below the system's temporary directory that holds the
// unpacking cache, created when missing. Throws when it exists but is not a directory
// owned by this user with no access for others.
std::filesystem::path private_sidecar_cache_root();

}  // namespace engine::assets
