/*
 * Keeps the cancel scopes of each thread as a chain, the innermost in t_scope and the rest reached
 * through outer_. Engine code and ggml's abort callback both end in CancelScope::ask, so an answer
 * of true from either path is latched in cancelled_ and seen by the other.
 */
#include "engine/core/cancellation.h"

#include <utility>

namespace engine::core {

namespace {

thread_local CancelScope* t_scope = nullptr;

bool abort_between_nodes(void*) {
    return cancel_requested_between_nodes();
}

}  // namespace

CancelScope::CancelScope(std::function<bool()> check) : check_(std::move(check)), outer_(t_scope) {
    t_scope = this;
}

CancelScope::~CancelScope() {
    // Puts back the pointer saved at construction, so nested scopes must end in reverse order, on
    // the thread that made them.
    t_scope = outer_;
}

bool CancelScope::ask() {
    if (!cancelled_ && check_) {
        // Stamped by direct calls too: a check at 0 ms makes the between-nodes path answer false
        // at 3 ms without asking.
        last_asked_ = std::chrono::steady_clock::now();
        cancelled_ = check_();
    }
    return cancelled_;
}

bool cancel_requested() {
    return t_scope != nullptr && t_scope->ask();
}

void throw_if_cancelled() {
    if (cancel_requested()) throw CancelledError();
}

bool cancel_requested_between_nodes() {
    CancelScope* scope = t_scope;
    if (scope == nullptr) return false;
    if (scope->cancelled_) return true;
    if (std::chrono::steady_clock::now() - scope->last_asked_ < k_node_check_interval) return false;
    return scope->ask();
}

void install_cancel_check(ggml_backend_t backend) {
    ggml_backend_dev_t device = backend != nullptr ? ggml_backend_get_device(backend) : nullptr;
    ggml_backend_reg_t reg = device != nullptr ? ggml_backend_dev_backend_reg(device) : nullptr;
    if (reg == nullptr) return;
    auto set_abort_callback = reinterpret_cast<ggml_backend_set_abort_callback_t>(
        ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_abort_callback"));
    if (set_abort_callback != nullptr) set_abort_callback(backend, &abort_between_nodes, nullptr);
}

}  // namespace engine::core
