#pragma once

namespace test_support {

// AddressSanitizer keeps freed blocks in quarantine and gives stack frames their own heap, and
// ThreadSanitizer shadows every allocation, so a program built with either grows its resident size
// without leaking; the sanitizers' own checks stand in for a test's resident-size bound there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool k_resident_size_is_bounded = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool k_resident_size_is_bounded = false;
#else
inline constexpr bool k_resident_size_is_bounded = true;
#endif
#else
inline constexpr bool k_resident_size_is_bounded = true;
#endif

}  // namespace test_support
