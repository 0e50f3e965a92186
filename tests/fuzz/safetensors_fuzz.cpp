// A safetensors file: length prefix, JSON header, and the data the header points into.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "engine/assets/safetensor_source.h"
#include "engine/io/safetensors.h"
#include "tests/fuzz/fuzz_input_file.h"
#include "tests/fuzz/tensor_source_reads.h"

// The header scan takes the bytes from memory, while the tensor source opens a file holding the
// same bytes. Each has its own try block, so an input that the scan refuses is still opened and
// read as a file.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        engine::io::scan_safetensors_header(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const std::exception&) {
    }
    try {
        const auto path = fuzz::input_directory().write("model.safetensors", data, size);
        fuzz::read_every_tensor(*engine::assets::open_safetensor_source(path, {}));
    } catch (const std::exception&) {
    }
    return 0;
}
