/*
 * Makes one cache key from different spellings of an existing file, such as ./w.bin and w.bin,
 * without throwing on filesystem errors.
 */
#include "engine/models/vad/common/vad_weights_cache.h"

#include <system_error>

namespace engine::models::vad {

std::string weights_cache_key(const std::filesystem::path& path) {
    std::error_code error;
    const std::filesystem::path canonical = std::filesystem::weakly_canonical(path, error);
    return error ? path.lexically_normal().string() : canonical.string();
}

}  // namespace engine::models::vad
