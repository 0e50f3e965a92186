#include <unistd.h>

#include <cstdio>

#include "tts-server/src/os/memory_footprint.h"

namespace qmtts {

// The resident set: the nearest measure of the physical footprint that Linux keeps per process.
std::uint64_t physical_footprint_bytes() {
    std::FILE* statm = std::fopen("/proc/self/statm", "re");
    if (statm == nullptr) return 0;
    unsigned long long size_pages = 0;
    unsigned long long resident_pages = 0;
    const int read = std::fscanf(statm, "%llu %llu", &size_pages, &resident_pages);
    std::fclose(statm);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (read != 2 || page_size <= 0) return 0;
    return static_cast<std::uint64_t>(resident_pages) * static_cast<std::uint64_t>(page_size);
}

}  // namespace qmtts
