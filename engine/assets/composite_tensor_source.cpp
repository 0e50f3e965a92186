/*
 * Presents several tensor sources as one by translating names. A lookup finds the route for the
 * composite name, then asks the chosen component for the tensor under its inner name. Results that
 * carry a name get the composite one back, so callers do not see the inner names there. The
 * constructor checks components and route indices once, and the later calls rely on that without
 * checking again.
 */
#include "engine/assets/composite_tensor_source.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace engine::assets {

CompositeTensorSource::CompositeTensorSource(std::filesystem::path path, std::vector<Component> sources,
                                             std::unordered_map<std::string, Route> routes)
    : path_(std::move(path)), sources_(std::move(sources)), routes_(std::move(routes)) {
    // The loops read the members because the parameters have been moved from. Only the index of a
    // route is checked here; whether the component holds the inner name shows when the tensor is
    // requested.
    for (const Component& component : sources_) {
        if (!component.source) {
            throw std::invalid_argument("composite tensor source component has no source: " + component.name);
        }
    }
    for (const auto& [name, route] : routes_) {
        if (route.source_index >= sources_.size()) {
            throw std::invalid_argument("composite tensor route names no component: " + name);
        }
    }
}

bool CompositeTensorSource::has_tensor(std::string_view name) const {
    return routes_.contains(std::string(name));
}

TensorMetadata CompositeTensorSource::require_metadata(std::string_view name) const {
    const Route& route = require_route(name);
    TensorMetadata metadata = routed_source(route).require_metadata(route.inner_name);
    metadata.name = name;
    return metadata;
}

std::vector<TensorMetadata> CompositeTensorSource::tensors() const {
    return metadata_of_names(*this, routes_);
}

// Walks the components rather than the routes, so a component serving many names is released once
// per entry in sources_, and one without routes is released too.
void CompositeTensorSource::release_storage() const {
    for (const Component& component : sources_) {
        component.source->release_storage();
    }
}

RawTensorData CompositeTensorSource::require_tensor_data(std::string_view name) const {
    const Route& route = require_route(name);
    RawTensorData raw = routed_source(route).require_tensor_data(route.inner_name);
    raw.name = name;
    return raw;
}

std::vector<float> CompositeTensorSource::require_f32(std::string_view name,
                                                      const ExpectedShape& expected_shape) const {
    const Route& route = require_route(name);
    return routed_source(route).require_f32(route.inner_name, expected_shape);
}

std::optional<std::vector<float>> CompositeTensorSource::optional_f32(std::string_view name,
                                                                      const ExpectedShape& expected_shape) const {
    const auto found = routes_.find(std::string(name));
    if (found == routes_.end()) {
        return std::nullopt;
    }
    // Calls the component's require_f32, not its optional_f32: nullopt means only that the table
    // has no such name. A routed tensor is expected to exist.
    return routed_source(found->second).require_f32(found->second.inner_name, expected_shape);
}

void CompositeTensorSource::set_backend_tensor(ggml_tensor* tensor, std::string_view name, TensorStorageType storage,
                                               const std::vector<std::int64_t>& shape) const {
    const Route& route = require_route(name);
    routed_source(route).set_backend_tensor(tensor, route.inner_name, storage, shape);
}

void CompositeTensorSource::set_backend_f32_tensor(ggml_tensor* tensor, std::string_view name,
                                                   const std::vector<std::int64_t>& shape) const {
    const Route& route = require_route(name);
    routed_source(route).set_backend_tensor(tensor, route.inner_name, TensorStorageType::f32, shape);
}

std::int64_t CompositeTensorSource::require_i64_scalar(std::string_view name) const {
    const Route& route = require_route(name);
    return routed_source(route).require_i64_scalar(route.inner_name);
}

const CompositeTensorSource::Route& CompositeTensorSource::require_route(std::string_view name) const {
    // The map is keyed by std::string without transparent lookup, so the view has to be copied
    // into a key. The returned reference points into routes_, which no method changes after
    // construction.
    const auto found = routes_.find(std::string(name));
    if (found == routes_.end()) {
        throw std::runtime_error("missing packed tensor: " + std::string(name));
    }
    return found->second;
}

const TensorSource& CompositeTensorSource::routed_source(const Route& route) const {
    // Unchecked on purpose of speed and brevity: the constructor has proved the index in range and
    // the pointer set.
    return *sources_[route.source_index].source;
}

}  // namespace engine::assets
