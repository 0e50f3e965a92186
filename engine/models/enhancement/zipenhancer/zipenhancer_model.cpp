/*
 * Loads the checkpoint into a ZipEnhancerModelState and sends audio through the denoising passes.
 * Loading opens the tensor source, starts the back end, creates the weight store on it, registers
 * the tensors one by one, uploads them together and then frees the host copies that graph building
 * does not read. The finished state is shared as const by the handle. denoise_mono_16k leaves the
 * routing by length to the pipeline and supplies the pass to run on a segment.
 */
#include "engine/models/enhancement/zipenhancer/zipenhancer_model.h"

#include <array>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "engine/assets/open_tensor_source.h"
#include "engine/models/enhancement/zipenhancer/zipenhancer_forward_graph.h"
#include "engine/models/enhancement/zipenhancer/zipenhancer_pipeline.h"
#include "engine/core/backend.h"

namespace engine::audio {
namespace {

constexpr std::uint64_t kStoreContextBytes = 32ull * 1024 * 1024;

// Tensors that graph building reads on the host; every other host copy is dropped after upload.
constexpr std::array<std::string_view, 4> kHostSuffixes = {".self_attn_weights.linear_pos.weight", ".norm.log_scale",
                                                           ".downsample_t.bias", ".downsample_f.bias"};

// Matches on the end of the name, so "TSConformer.encoders.1.downsample_t.bias" is kept whatever
// its prefix. The size test comes first because the unsigned subtraction would wrap for a name
// shorter than the suffix. Graph code that starts to read Param::values of another tensor needs
// its suffix in the list, or it finds an empty vector.
bool keeps_host_copy(std::string_view name) {
    for (const std::string_view suffix : kHostSuffixes) {
        if (name.size() >= suffix.size() && name.substr(name.size() - suffix.size()) == suffix) return true;
    }
    return false;
}

}  // namespace

// Defined here because forward_graph is a unique_ptr to a class the header only declares; deleting
// it needs the complete type.
ZipEnhancerModelState::ZipEnhancerModelState() = default;
ZipEnhancerModelState::~ZipEnhancerModelState() = default;

ZipEnhancerModel::ZipEnhancerModel(std::shared_ptr<const ZipEnhancerModelState> state) : state(std::move(state)) {}
// A moved-from handle holds a null state, so denoise_mono_16k on it throws until a loaded model is
// assigned to it.
ZipEnhancerModel::ZipEnhancerModel(ZipEnhancerModel&& other) noexcept = default;
ZipEnhancerModel& ZipEnhancerModel::operator=(ZipEnhancerModel&& other) noexcept = default;
ZipEnhancerModel::~ZipEnhancerModel() = default;

const Param& require_param(const ZipEnhancerParams& params, const std::string& name) {
    const auto found = params.find(name);
    if (found == params.end()) throw std::runtime_error("missing ZipEnhancer tensor: " + name);
    return found->second;
}

// Compares the dims as stored: a tensor without dims matches an empty list, not {1}, although its
// uploaded tensor has shape [1].
void require_shape(const Param& param, const std::vector<std::int64_t>& dims, const std::string& label) {
    if (param.shape != dims) throw std::runtime_error("ZipEnhancer tensor shape mismatch: " + label);
}

core::TensorShape tensor_shape_from_vector(const std::vector<std::int64_t>& dims) {
    if (dims.empty()) return core::TensorShape::from_dims({1});
    if (dims.size() > 4) throw std::runtime_error("ZipEnhancer tensor rank exceeds GGML wrapper rank");
    return core::TensorShape::from_dims(dims);
}

ZipEnhancerModel ZipEnhancerModel::load_from_directory(const std::filesystem::path& directory) {
    core::BackendConfig config;
    config.threads = 1;
    return load_from_directory(directory, config);
}

ZipEnhancerModel ZipEnhancerModel::load_from_directory(const std::filesystem::path& directory,
                                                       const core::BackendConfig& config) {
    const assets::TensorSourcePtr source = assets::open_tensor_source(directory / kZipEnhancerCheckpointName);
    auto state = std::make_shared<ZipEnhancerModelState>();
    state->backend = core::init_backend(config);
    state->backend_type = core::backend_type(state->backend.get());
    // A thread count of zero or less leaves the back end at its own setting.
    if (config.threads > 0) core::set_backend_threads(state->backend.get(), config.threads);
    state->weights = std::make_shared<core::BackendWeightStore>(state->backend.get(), state->backend_type,
                                                                "ZipEnhancer", kStoreContextBytes);
    state->params.max_load_factor(1.0f);
    for (const assets::TensorMetadata& listed : source->tensors()) {
        assets::RawTensorData data = source->require_tensor_data(listed.name);
        if (data.dtype != "F32") throw std::runtime_error("ZipEnhancer only supports F32 tensors: " + listed.name);
        const core::TensorShape shape = tensor_shape_from_vector(data.shape);
        std::uint64_t count = 1;
        for (const std::int64_t d : data.shape) count *= static_cast<std::uint64_t>(d);
        // A tensor of shape [2, 3] must hold 4 * 6 = 24 bytes; one without dims has a count of 1
        // and needs 4. This check also keeps the memcpy below within the vector.
        if (data.data.size() != 4 * count)
            throw std::runtime_error("ZipEnhancer tensor byte size mismatch: " + listed.name);
        // The first tensor of a name wins; skipping here avoids a second allocation in the store
        // for an entry that emplace would reject.
        if (state->params.contains(listed.name)) continue;
        std::vector<float> values(count);
        std::memcpy(values.data(), data.data.data(), data.data.size());
        Param param;
        param.tensor = state->weights->make_f32(shape, values);
        param.shape = std::move(data.shape);
        param.values = std::move(values);
        state->params.emplace(listed.name, std::move(param));
    }
    state->weights->upload();
    source->release_storage();
    for (auto& [name, param] : state->params) {
        // Swapping with an empty vector gives the memory back, whereas clear() would keep the
        // capacity.
        if (!keeps_host_copy(name)) std::vector<float>().swap(param.values);
    }
    return ZipEnhancerModel(std::move(state));
}

MonoAudio ZipEnhancerModel::denoise_mono_16k(const std::vector<float>& samples) const {
    if (!state) throw std::runtime_error("ZipEnhancerModel is not loaded");
    const ZipEnhancerModelState& loaded = *state;
    return zipenhancer_route_by_length(samples, [&loaded](const std::vector<float>& segment, ZipEnhancerSilence silence) {
        return denoise_mono_16k_pass(loaded, segment, silence);
    });
}

}  // namespace engine::audio
