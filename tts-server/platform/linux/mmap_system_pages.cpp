/*
 * Owns a private, zero-filled anonymous mapping that is unmapped whole on destruction.
 */
#include <sys/mman.h>

#include "tts-server/src/os/system_pages.h"

namespace qmtts {

SystemPages::SystemPages(std::size_t size) {
    if (size == 0) return;
    void* pages = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // The members keep their initial values here, and the destructor unmaps only a non-null data_.
    if (pages == MAP_FAILED) return;
    data_ = static_cast<std::uint8_t*>(pages);
    size_ = size;
}

SystemPages::~SystemPages() {
    if (data_ != nullptr) ::munmap(data_, size_);
}

}  // namespace qmtts
