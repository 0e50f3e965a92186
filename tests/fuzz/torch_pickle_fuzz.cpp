// A checkpoint's pickle on its own, without the archive around it.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>

#include "engine/assets/torch_pickle_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        engine::assets::PickleReader(std::span<const std::uint8_t>(data, size)).parse();
    } catch (const std::exception&) {
    }
    return 0;
}
