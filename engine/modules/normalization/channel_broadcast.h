#pragma once

#include <cstdint>

#include "engine/core/module_build_context.h"
#include "engine/core/tensor_value.h"

namespace engine::modules {

// A per-channel vector [channels] (checked under name) as F32, tiled to a channel-first
// target: repeat_channels for rank-3 targets [batch, channels, frames] (the channels on the
// second-to-last axis), repeat_channels_2d for [batch, channels, height, width].
core::TensorValue repeat_channels(const core::ModuleBuildContext& context, const core::TensorValue& vector,
                                  const core::TensorValue& target, std::int64_t channels, const char* name);
core::TensorValue repeat_channels_2d(const core::ModuleBuildContext& context, const core::TensorValue& vector,
                                     const core::TensorValue& target, std::int64_t channels, const char* name);

}  // namespace engine::modules
