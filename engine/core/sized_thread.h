#pragma once

// Threads that ask for their stack size. std::thread cannot, and a system may give a thread other
// than the main one far less than the main thread has (512 KiB on macOS), so every thread the
// engine or a server starts to build or run graphs is one of these.

#include <pthread.h>

#include <cstddef>
#include <functional>

#include "ggml-ext-threads.h"

namespace engine::core {

// The stack every such thread asks for; the figure and its reasons are in ggml-ext-threads.h,
// where the CPU back end's workers read it too.
inline constexpr std::size_t k_thread_stack_bytes = GGML_EXT_THREAD_STACK_BYTES;

// A thread running fn on a stack of at least stack_bytes (rounded up to whole pages and the
// system's minimum). As with std::thread, an exception leaving fn ends the process; unlike it, a
// thread still running is joined on destruction.
class SizedThread {
public:
    SizedThread() noexcept = default;
    // Throws std::system_error when the system refuses the thread or its stack.
    explicit SizedThread(std::function<void()> fn, std::size_t stack_bytes = k_thread_stack_bytes);
    SizedThread(SizedThread&& other) noexcept;
    SizedThread& operator=(SizedThread&& other) noexcept;
    SizedThread(const SizedThread&) = delete;
    SizedThread& operator=(const SizedThread&) = delete;
    ~SizedThread();

    bool joinable() const noexcept { return started_; }
    void join();

private:
    pthread_t thread_{};
    bool started_ = false;
};

// Runs fn on a new thread with a stack of at least stack_bytes and waits for it; whatever fn
// throws is rethrown here. Throws std::system_error when the thread cannot be started.
void run_on_sized_thread(std::size_t stack_bytes, const std::function<void()>& fn);

// The stack size a thread is given when it asks for stack_bytes: whole pages, at least the
// system's minimum (macOS refuses any other size).
std::size_t thread_stack_request(std::size_t stack_bytes);

}  // namespace engine::core
