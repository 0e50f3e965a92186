#include "engine/io/file_block_digests.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include <unistd.h>

namespace engine::io {

namespace fs = std::filesystem;

namespace {

// Each hashing thread reads this much at a time: few system calls, a small buffer.
constexpr std::size_t k_read_bytes = 16 * FileBlockDigests::k_block_bytes;
constexpr unsigned k_max_threads = 8;
// A checked read takes another thread for each 4 MiB it covers.
constexpr std::size_t k_blocks_per_thread = 64;

// A read that ends early is a change too: the file was cut.
enum class Read { whole, changed, failed };

Read read_exactly(int descriptor, std::byte* destination, std::size_t size, std::size_t offset) noexcept {
    while (size > 0) {
        const ssize_t got = ::pread(descriptor, destination, size, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return Read::failed;
        if (got == 0) return Read::changed;
        destination += got;
        offset += static_cast<std::size_t>(got);
        size -= static_cast<std::size_t>(got);
    }
    return Read::whole;
}

[[noreturn]] void throw_read_failure(const fs::path& path) {
    throw std::runtime_error("failed to read binary file: " + path.native());
}

}  // namespace

FileBytesChanged::FileBytesChanged(const fs::path& path)
    : std::runtime_error("binary file changed since it was hashed: " + path.native()) {}

FileBlockDigests FileBlockDigests::take(int descriptor, std::size_t size, const fs::path& path) {
    FileBlockDigests digests;
    digests.size_ = size;
    digests.digests_.resize((size + k_block_bytes - 1) / k_block_bytes);
    const std::size_t blocks = digests.digests_.size();
    const std::size_t blocks_per_read = k_read_bytes / k_block_bytes;
    const std::size_t reads = (blocks + blocks_per_read - 1) / blocks_per_read;
    const unsigned threads =
        static_cast<unsigned>(std::min<std::size_t>(reads, std::clamp(std::thread::hardware_concurrency(), 1U, k_max_threads)));

    std::mutex failure_mutex;
    bool failed = false;
    // Thread t hashes reads t, t + threads, ...: neighbours read neighbouring ranges.
    const auto hash_reads = [&](unsigned first) {
        std::vector<std::byte> buffer(std::min(k_read_bytes, size));
        for (std::size_t r = first; r < reads; r += threads) {
            const std::size_t offset = r * k_read_bytes;
            const std::size_t length = std::min(k_read_bytes, size - offset);
            if (read_exactly(descriptor, buffer.data(), length, offset) != Read::whole) {
                const std::lock_guard<std::mutex> lock(failure_mutex);
                failed = true;
                return;
            }
            for (std::size_t at = 0; at < length; at += k_block_bytes) {
                const std::size_t block = std::min(k_block_bytes, length - at);
                digests.digests_[(offset + at) / k_block_bytes] = Sha256::of(std::span(buffer.data() + at, block));
            }
        }
    };
    std::vector<std::thread> workers;
    std::exception_ptr start_failure;
    try {
        for (unsigned t = 1; t < threads; ++t) workers.emplace_back(hash_reads, t);
    } catch (...) {
        start_failure = std::current_exception();
    }
    // The calling thread does its share, and every read when no other thread could start.
    if (start_failure) {
        for (std::thread& worker : workers) worker.join();
        throw_read_failure(path);
    }
    if (threads > 0) hash_reads(0);
    for (std::thread& worker : workers) worker.join();
    if (failed) throw_read_failure(path);
    return digests;
}

void FileBlockDigests::read(int descriptor, std::size_t offset, void* destination, std::size_t length,
                            const fs::path& path) const {
    if (offset > size_ || length > size_ - offset) {
        throw std::out_of_range("binary file range is outside its hashed bytes: " + path.native());
    }
    if (length == 0) return;
    auto* out = static_cast<std::byte*>(destination);
    const std::size_t end = offset + length;
    const std::size_t first = offset / k_block_bytes;
    const std::size_t blocks = (end - 1) / k_block_bytes - first + 1;

    // One block: read whole (straight into the caller's memory when the range covers it, else
    // into `partial`), checked, then its share of the range copied out.
    const auto read_block = [&](std::size_t index, std::vector<std::byte>& partial) {
        const std::size_t block_start = index * k_block_bytes;
        const std::size_t block_size = std::min(k_block_bytes, size_ - block_start);
        const std::size_t from = std::max(offset, block_start);
        const std::size_t to = std::min(end, block_start + block_size);
        const bool whole = from == block_start && to == block_start + block_size;
        std::byte* bytes = out + (from - offset);
        if (!whole) {
            partial.resize(block_size);
            bytes = partial.data();
        }
        const Read read = read_exactly(descriptor, bytes, block_size, block_start);
        if (read != Read::whole) return read;
        if (Sha256::of(std::span<const std::byte>(bytes, block_size)) != digests_[index]) return Read::changed;
        if (!whole) std::memcpy(out + (from - offset), partial.data() + (from - block_start), to - from);
        return Read::whole;
    };

    // Large ranges (a tensor of megabytes) are read and checked on several threads, as the
    // digests were taken; the first problem any of them meets decides.
    const unsigned threads = static_cast<unsigned>(std::min<std::size_t>(
        blocks / k_blocks_per_thread, std::clamp(std::thread::hardware_concurrency(), 1U, k_max_threads)));
    std::atomic<int> worst{static_cast<int>(Read::whole)};
    const auto read_share = [&](unsigned share, unsigned shares) {
        std::vector<std::byte> partial;
        const std::size_t begin = first + blocks * share / shares;
        const std::size_t stop = first + blocks * (share + 1) / shares;
        for (std::size_t index = begin; index < stop && worst.load() == static_cast<int>(Read::whole); ++index) {
            const Read read = read_block(index, partial);
            if (read == Read::failed) worst.store(static_cast<int>(Read::failed));
            if (read == Read::changed) {
                int expected = static_cast<int>(Read::whole);
                worst.compare_exchange_strong(expected, static_cast<int>(Read::changed));
            }
        }
    };
    std::vector<std::thread> workers;
    if (threads > 1) {
        try {
            for (unsigned t = 1; t < threads; ++t) workers.emplace_back(read_share, t, threads);
        } catch (...) {
            // Threads the system would not start: the calling thread reads their shares too.
        }
    }
    const auto started = static_cast<unsigned>(workers.size()) + 1;
    if (started == threads || threads <= 1) {
        read_share(0, std::max(threads, 1U));
    } else {
        for (unsigned t = started; t < threads; ++t) read_share(t, threads);
        read_share(0, threads);
    }
    for (std::thread& worker : workers) worker.join();
    if (worst.load() == static_cast<int>(Read::failed)) throw_read_failure(path);
    if (worst.load() == static_cast<int>(Read::changed)) throw FileBytesChanged(path);
}

}  // namespace engine::io
