#pragma once

#include <string>
#include <string_view>

namespace engine::sampling {

// context + " " + text, or the text alone when the context is empty.
std::string sampler_context_message(std::string_view context, std::string_view text);

// Throws std::runtime_error with the context message.
[[noreturn]] void throw_sampler_context_error(std::string_view context, std::string_view text);

}  // namespace engine::sampling
