// A GGUF file through every reader of the engine: the tensor source with its data, the
// embedded model specification and the embedded side files.
#include <cstddef>
#include <cstdint>
#include <exception>

#include "engine/assets/gguf_embedded_files.h"
#include "engine/assets/gguf_embedded_model_spec.h"
#include "engine/assets/gguf_tensor_source.h"
#include "ggml.h"
#include "tests/fuzz/fuzz_input_file.h"
#include "tests/fuzz/tensor_source_reads.h"

namespace {

// ggml explains every refused file on stderr; at fuzzing speed that is only noise.
const bool kQuietGgml = [] {
    ggml_log_set([](ggml_log_level, const char*, void*) {}, nullptr);
    return true;
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto path = fuzz::input_directory().write("model.gguf", data, size);
    try {
        fuzz::read_every_tensor(*engine::assets::open_gguf_tensor_source(path, {}));
    } catch (const std::exception&) {
    }
    try {
        engine::assets::read_gguf_embedded_model_spec(path);
    } catch (const std::exception&) {
    }
    try {
        engine::assets::read_gguf_embedded_sidecars(path, true);
    } catch (const std::exception&) {
    }
    return 0;
}
