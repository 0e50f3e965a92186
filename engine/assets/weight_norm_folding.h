#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/assets/tensor_source.h"

namespace engine::assets {

// A read-only view in which each weight-normalised pair of the base, a direction v
// ("P.weight_v" or "P.parametrizations.weight.original1") and a per-output-channel
// magnitude g ("P.weight_g" or "P.parametrizations.weight.original0"), shows as one F32
// tensor "P.weight" = g · v / ‖v‖, the norm taken over all dims but the first. Only pairs
// whose folded name matches a pattern (tensor_name_matches_pattern) fold; the two stored
// tensors of a folded pair are hidden, and a pair whose folded name the base already
// holds stays as it is. Values are recomputed from the base on every read.
// Throws "weight-norm fold is missing scale tensor: <name>" for a matched value tensor
// without its scale.
TensorSourcePtr make_weight_norm_folded_tensor_source(TensorSourcePtr base, std::vector<std::string> patterns);

// True for a name ending in ".weight_v" or ".parametrizations.weight.original1".
bool is_weight_norm_value_name(std::string_view name);
// The scale tensor's name for a value tensor's name; any other name throws
// "not a weight-norm value tensor: <name>".
std::string weight_norm_scale_name(std::string_view value_name);

}  // namespace engine::assets
