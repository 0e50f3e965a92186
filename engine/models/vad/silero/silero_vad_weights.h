#pragma once

// The Silero detector's one asset, "silero_vad_16k.safetensors", found from a model path (the
// file itself or a directory holding it) and opened once per process: every loaded model and
// session naming the same file shares one immutable tensor source while any of them holds it.

#include <filesystem>
#include <memory>
#include <string>

#include "engine/assets/tensor_source.h"

namespace engine::models::silero_vad {

inline constexpr const char* kSileroWeightsFileName = "silero_vad_16k.safetensors";

struct SileroAssetPaths {
    std::string root;     // the directory holding the weights file, weakly canonical
    std::string weights;  // the weights file, weakly canonical
};

// One opened weights file, never changed after it is built. The source is opened thread-safe:
// every session uploads from it and releases its storage afterwards, possibly on another thread.
struct SileroWeights {
    std::shared_ptr<const assets::TensorSource> source;
};

// A regular file of any name is taken as the weights file. Throws "Silero VAD model path does
// not exist: <path as passed>" or "Silero VAD weights not found: <dir>/silero_vad_16k.safetensors".
SileroAssetPaths resolve_silero_assets(const std::filesystem::path& path);

// The live weights of the file when some holder keeps them, else the file opened anew (its
// entry in the process-wide cache of weak references replaced). Throws the tensor source's
// error for an unreadable file and "the file has no Silero VAD tensors: <path as passed>" for
// one without "stft_conv.weight"; nothing is cached on failure.
std::shared_ptr<const SileroWeights> load_silero_weights_cached(const std::filesystem::path& path);

}  // namespace engine::models::silero_vad
