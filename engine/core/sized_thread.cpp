/*
 * Starts a POSIX thread with a chosen stack size and ties its life to an object. The callable
 * travels to the new thread as a heap pointer, whose ownership passes over only once
 * pthread_create has succeeded. The started_ flag records that a join is still owed: a move hands
 * it over and join clears it. The run-and-wait helper adds the passage of an exception back to the
 * caller.
 */
#include "engine/core/sized_thread.h"

#include <limits.h>
#include <unistd.h>

#include <exception>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

namespace engine::core {

namespace {

// Takes ownership of the callable and destroys it on the new thread. Being noexcept, it turns an
// exception leaving the callable into std::terminate.
void* run_thread_body(void* arg) noexcept {
    const std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(arg));
    (*fn)();
    return nullptr;
}

}  // namespace

std::size_t thread_stack_request(std::size_t stack_bytes) {
    const long page_size = ::sysconf(_SC_PAGESIZE);
    const std::size_t page = page_size > 0 ? static_cast<std::size_t>(page_size) : 4096;
    const auto least = static_cast<std::size_t>(PTHREAD_STACK_MIN);
    std::size_t bytes = stack_bytes < least ? least : stack_bytes;
    // With 4096-byte pages and a minimum below 20000, a request for 20000 leaves a remainder of
    // 3616, gains 480 and becomes 20480.
    if (bytes % page != 0) {
        bytes += page - bytes % page;
    }
    return bytes;
}

SizedThread::SizedThread(std::function<void()> fn, std::size_t stack_bytes) {
    pthread_attr_t attr;
    int rc = ::pthread_attr_init(&attr);
    if (rc != 0) {
        throw std::system_error(rc, std::generic_category(), "thread attributes");
    }
    auto body = std::make_unique<std::function<void()>>(std::move(fn));
    rc = ::pthread_attr_setstacksize(&attr, thread_stack_request(stack_bytes));
    if (rc == 0) {
        rc = ::pthread_create(&thread_, &attr, run_thread_body, body.get());
    }
    ::pthread_attr_destroy(&attr);
    if (rc != 0) {
        throw std::system_error(rc, std::generic_category(),
                                "a thread with a stack of " + std::to_string(stack_bytes >> 10) + " KiB");
    }
    body.release();  // the thread owns it now
    started_ = true;
}

SizedThread::SizedThread(SizedThread&& other) noexcept
    : thread_(other.thread_), started_(std::exchange(other.started_, false)) {}

SizedThread& SizedThread::operator=(SizedThread&& other) noexcept {
    if (this != &other) {
        // Waits for the thread held so far, since overwriting its handle would leave nothing to
        // join it by.
        if (started_) {
            join();
        }
        thread_ = other.thread_;
        started_ = std::exchange(other.started_, false);
    }
    return *this;
}

SizedThread::~SizedThread() {
    if (started_) {
        join();
    }
}

void SizedThread::join() {
    if (!started_) {
        throw std::system_error(std::make_error_code(std::errc::invalid_argument), "no thread to join");
    }
    ::pthread_join(thread_, nullptr);
    started_ = false;
}

void run_on_sized_thread(std::size_t stack_bytes, const std::function<void()>& fn) {
    std::exception_ptr error;
    // The captured references stay valid because join returns before error and fn go out of scope;
    // that join also makes the write to error visible here.
    SizedThread thread(
        [&] {
            try {
                fn();
            } catch (...) {
                error = std::current_exception();
            }
        },
        stack_bytes);
    thread.join();
    if (error) {
        std::rethrow_exception(error);
    }
}

}  // namespace engine::core
