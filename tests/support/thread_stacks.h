#pragma once

// Stack sizes as threads see them, and the process default for new threads lowered for a scope to
// what a system with small secondary-thread stacks gives (macOS: 512 KiB), so a test can tell a
// thread that asks for its size from one that takes the default. glibc only: elsewhere the
// default cannot be changed in-process and such a test skips.

#include <pthread.h>

#include <cstddef>

namespace test_support {

// Bytes of stack the calling thread was given.
inline std::size_t current_thread_stack_bytes() {
#if defined(__GLIBC__)
    pthread_attr_t attr;
    if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return 0;
    std::size_t bytes = 0;
    ::pthread_attr_getstacksize(&attr, &bytes);
    ::pthread_attr_destroy(&attr);
    return bytes;
#else
    return ::pthread_get_stacksize_np(::pthread_self());
#endif
}

inline constexpr bool can_lower_default_stacks =
#if defined(__GLIBC__)
    true;
#else
    false;
#endif

class SmallDefaultStacks {
public:
    explicit SmallDefaultStacks(std::size_t bytes) {
#if defined(__GLIBC__)
        ::pthread_getattr_default_np(&saved_);
        pthread_attr_t small;
        ::pthread_attr_init(&small);
        ::pthread_attr_setstacksize(&small, bytes);
        ::pthread_setattr_default_np(&small);
        ::pthread_attr_destroy(&small);
#else
        (void)bytes;
#endif
    }
    ~SmallDefaultStacks() {
#if defined(__GLIBC__)
        ::pthread_setattr_default_np(&saved_);
        ::pthread_attr_destroy(&saved_);
#endif
    }
    SmallDefaultStacks(const SmallDefaultStacks&) = delete;
    SmallDefaultStacks& operator=(const SmallDefaultStacks&) = delete;

private:
#if defined(__GLIBC__)
    pthread_attr_t saved_;
#endif
};

inline constexpr std::size_t k_small_default_stack = std::size_t{512} << 10;

}  // namespace test_support
