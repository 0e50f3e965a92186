// A whole PyTorch checkpoint: archive, pickle and the storages its tensors point into.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "engine/assets/torch_bin_tensor_source.h"
#include "tests/fuzz/fuzz_input_file.h"
#include "tests/fuzz/tensor_source_reads.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const auto path = fuzz::input_directory().write("model.pt", data, size);
        fuzz::read_every_tensor(*engine::assets::open_torch_bin_tensor_source(path));
    } catch (const std::exception&) {
    }
    return 0;
}
