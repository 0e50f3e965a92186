#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/assets/tensor_source.h"

namespace engine::assets {

// Several sources under one name table; its builder chooses the composite names and
// settles their conflicts. Each composite name routes to a tensor of one component.
class CompositeTensorSource final : public TensorSource {
public:
    struct Component {
        std::string name;
        TensorSourcePtr source;
    };
    struct Route {
        std::size_t source_index = 0;
        std::string inner_name;
    };

    // Throws std::invalid_argument for a missing component source or a route to a
    // component that does not exist.
    CompositeTensorSource(std::filesystem::path path, std::vector<Component> sources,
                          std::unordered_map<std::string, Route> routes);

    using TensorSource::require_f32;

    const std::filesystem::path& source_path() const override { return path_; }
    bool has_tensor(std::string_view name) const override;
    TensorMetadata require_metadata(std::string_view name) const override;
    std::vector<TensorMetadata> tensors() const override;
    void release_storage() const override;
    RawTensorData require_tensor_data(std::string_view name) const override;
    std::vector<float> require_f32(std::string_view name, const ExpectedShape& expected_shape) const override;
    std::optional<std::vector<float>> optional_f32(std::string_view name,
                                                   const ExpectedShape& expected_shape) const override;
    void set_backend_tensor(ggml_tensor* tensor, std::string_view name, TensorStorageType storage,
                            const std::vector<std::int64_t>& shape) const override;
    void set_backend_f32_tensor(ggml_tensor* tensor, std::string_view name,
                                const std::vector<std::int64_t>& shape) const override;
    std::int64_t require_i64_scalar(std::string_view name) const override;

private:
    const Route& require_route(std::string_view name) const;
    const TensorSource& routed_source(const Route& route) const;

    std::filesystem::path path_;
    std::vector<Component> sources_;
    std::unordered_map<std::string, Route> routes_;
};

}  // namespace engine::assets
