/*
 * Builds error texts prefixed with the caller's context and throws them as runtime errors.
 */
#include "engine/sampling/sampler_context.h"

#include <stdexcept>

namespace engine::sampling {

std::string sampler_context_message(std::string_view context, std::string_view text) {
    if (context.empty()) {
        return std::string(text);
    }
    std::string message;
    // The extra 1 is the separating space: a context of 3 characters and a text of 5 need 9.
    message.reserve(context.size() + 1 + text.size());
    message.append(context).append(" ").append(text);
    return message;
}

void throw_sampler_context_error(std::string_view context, std::string_view text) {
    throw std::runtime_error(sampler_context_message(context, text));
}

}  // namespace engine::sampling
