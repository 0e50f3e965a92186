// The central directory of a checkpoint archive, on its own so that mutations reach it
// without having to keep a pickle valid.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>

#include "engine/assets/torch_zip_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        engine::assets::read_stored_zip_directory(std::span<const std::uint8_t>(data, size));
    } catch (const std::exception&) {
    }
    return 0;
}
