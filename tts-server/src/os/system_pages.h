#pragma once

// Memory taken straight from the system and handed back whole when it is freed.

#include <cstddef>
#include <cstdint>
#include <span>

namespace qmtts {

// For a large buffer that every request takes anew. The allocator would serve it from the
// arena of the worker thread that asks and, once it has seen a block that large, keep it there
// after it is freed: one such block for each of the HTTP workers, which no trim returns.
class SystemPages {
public:
    // No bytes when the system refuses.
    explicit SystemPages(std::size_t size);
    ~SystemPages();
    SystemPages(const SystemPages&) = delete;
    SystemPages& operator=(const SystemPages&) = delete;

    std::span<std::uint8_t> bytes() const { return {data_, size_}; }

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace qmtts
