#pragma once

#include "engine/assets/resource_bundle.h"
#include "engine/assets/resource_file.h"

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

// A model's named files and tensor sources, as the "sources" section of its specification
// lays them out. The source is chosen by what lies at the model path (a GGUF, a directory with
// one GGUF or "model.gguf", otherwise safetensors); references "root:rest" resolve against the
// source's named roots, and never outside them. Every failure is a std::runtime_error.

namespace engine::model_spec {

// Which resources to list: "files" and "optional_files", or "tensors" and "optional_tensors".
// Any value but 0 counts as tensors.
enum class ResourceKind : std::int32_t {
    files = 0,
    tensors = 1,
};

// The bundle of the source that fits the model path, from the specification at spec_path (a
// file or a pseudo path). Required files and tensors must exist; optional ones are registered
// when they do. A failed load returns no bundle.
assets::ResourceBundle load_resource_bundle(const std::filesystem::path& model_path,
                                            const std::filesystem::path& spec_path);
// The same with the family's package specification, looked up for model_path under the
// thread's current override.
assets::ResourceBundle load_resource_bundle_for_family(const std::filesystem::path& model_path,
                                                       std::string_view family);
// The required resources of the kind, whether or not they exist, then the optional ones that
// exist, each with its weakly canonical path; nothing is opened.
std::vector<assets::ResourceFile> discover_resources(const std::filesystem::path& model_path,
                                                     const std::filesystem::path& spec_path, ResourceKind kind);

}  // namespace engine::model_spec
