#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace engine::core {

// Advises the whole 2 MB pages inside [data, data + bytes) onto huge pages. A large buffer first
// written by one computation takes tens of thousands of page faults on 4 KB pages, expensive on
// a virtual machine, and its readers spare the TLB afterwards. Only advice: where the system has
// none nothing happens, and nothing outside the range changes.
inline void advise_huge_pages(void* data, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
    constexpr std::uintptr_t k_huge_page = std::uintptr_t{2} << 20;
    const auto base = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t begin = (base + k_huge_page - 1) / k_huge_page * k_huge_page;
    const std::uintptr_t end = (base + bytes) / k_huge_page * k_huge_page;
    if (end > begin) {
        ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    }
#else
    (void)data;
    (void)bytes;
#endif
}

}  // namespace engine::core
