#pragma once

// How many descriptors the process holds open, for tests that what a component opens it also
// closes. Counted in the system's own table; nothing else may open or close files meanwhile.

#include <filesystem>
#include <iterator>

namespace test_support {

inline long open_descriptor_count() {
    // The listing holds one descriptor of its own while it runs, in every count alike.
    return static_cast<long>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

}  // namespace test_support
