#pragma once

#include <cstddef>
#include <functional>

namespace engine::tokenizers {

// Runs fn on a new thread whose stack holds stack_bytes and waits for it to finish; whatever fn
// throws is rethrown here. For recursive code whose depth grows with its input (the standard
// library's regex executor recurses once per matched character). Throws std::runtime_error when
// the thread cannot be started, for example when the stack cannot be reserved.
void call_with_large_stack(std::size_t stack_bytes, const std::function<void()>& fn);

}  // namespace engine::tokenizers
