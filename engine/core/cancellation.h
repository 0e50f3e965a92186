#pragma once

// Stopping work its caller no longer wants. A caller installs a cancel check for the calling
// thread with a CancelScope; the engine asks it between decode steps (throw_if_cancelled) and
// ggml asks it between the nodes of every graph computed on that thread, through the abort
// callback init_backend installs on each back end that offers one. A compute that was asked
// to stop returns GGML_STATUS_ABORTED and its caller fails as for any failed compute; the
// scope remembers that it stopped, so the caller can tell a cancellation from a fault.
//
// Only the thread that installed the scope asks its check: helper threads of a run (ggml's
// workers, host worker pools) never call it, so a check may read state of that thread alone.

#include <chrono>
#include <functional>
#include <stdexcept>

#include "ggml-backend.h"

namespace engine::core {

// Thrown by work that stopped because its caller's cancel check asked it to.
class CancelledError : public std::runtime_error {
public:
    CancelledError() : std::runtime_error("cancelled") {}
};

// Installs a cancel check for the calling thread for the life of the scope; an inner scope
// hides an outer one until it ends. Once the check has answered true the scope stays
// cancelled and the check is not asked again.
class CancelScope {
public:
    explicit CancelScope(std::function<bool()> check);
    ~CancelScope();
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;

    // Whether the check answered true during the scope.
    bool cancelled() const { return cancelled_; }

private:
    friend bool cancel_requested();
    friend bool cancel_requested_between_nodes();

    bool ask();

    std::function<bool()> check_;
    CancelScope* outer_;
    bool cancelled_ = false;
    std::chrono::steady_clock::time_point last_asked_{};
};

// Asks the calling thread's innermost scope; false outside any scope.
bool cancel_requested();
// Throws CancelledError when cancel_requested().
void throw_if_cancelled();
// As cancel_requested, but asks the check at most once per k_node_check_interval: ggml calls
// it for every graph node, and a check may cost a system call.
bool cancel_requested_between_nodes();
inline constexpr std::chrono::milliseconds k_node_check_interval{5};

// Lets ggml ask the calling thread's scope between graph nodes on this back end; back ends
// without an abort callback are left alone. Graph plans made afterwards carry it too.
void install_cancel_check(ggml_backend_t backend);

}  // namespace engine::core
