// What judging a model file by its bytes costs, each figure beside an anchor timed in turn with
// it in the same run, as "x anchor" (1.00: as fast as the anchor; above: slower):
//   sha256:  SHA-256 of one 64 KiB block in each form this machine runs, against OpenSSL's
//            SHA-256 of the same block (one thread, the data in cache);
//   digests: the digests of a whole 256 MiB file taken once at a load (the file in the page
//            cache, as it is right after the load read it; on the digests' own threads), against
//            pread of the same file in 1 MiB pieces into one buffer (one thread, the bytes only);
//   checked: a checked read of a range of a sealed file (4 KiB, 1 MiB, 32 MiB), against memcpy of
//            the same range out of a mapping of the file whose pages are already in.
// Best of --reps runs.
//
//   bench_io_file_block_digests [--reps 10]

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "engine/io/binary_blob.h"
#include "engine/io/file_block_digests.h"
#include "engine/io/sha256.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A file of `megabytes`, written once per run and removed after.
class DigestFile {
public:
    explicit DigestFile(std::size_t megabytes)
        : path_(fs::temp_directory_path() / ("bench_file_block_digests_" + std::to_string(::getpid()) + "_" +
                                             std::to_string(megabytes))),
          bytes_(megabytes << 20) {
        std::ofstream out(path_, std::ios::binary);
        std::vector<char> chunk(1 << 20);
        for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + 7);
        for (std::size_t m = 0; m < megabytes; ++m) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    ~DigestFile() { fs::remove(path_); }
    const fs::path& path() const { return path_; }
    std::size_t bytes() const { return bytes_; }

private:
    fs::path path_;
    std::size_t bytes_;
};

// The best of `reps` runs of each, in turn, in seconds per call: {measured, anchor}.
struct Pair {
    double measured = 1e300;
    double anchor = 1e300;
};

Pair best_in_turn(int reps, int calls, const std::function<void()>& measured, const std::function<void()>& anchor) {
    Pair best;
    const auto time = [calls](const std::function<void()>& work) {
        const Clock::time_point start = Clock::now();
        for (int c = 0; c < calls; ++c) work();
        return std::chrono::duration<double>(Clock::now() - start).count() / calls;
    };
    for (int r = 0; r < reps; ++r) {
        best.measured = std::min(best.measured, time(measured));
        best.anchor = std::min(best.anchor, time(anchor));
    }
    return best;
}

void print(const char* what, std::size_t bytes, const Pair& pair, const char* anchor) {
    const auto rate = [bytes](double seconds) { return static_cast<double>(bytes) / seconds / 1e9; };
    std::printf("%-34s %8.3f ms  %6.2f GB/s  %5.2f x %s (%.3f ms, %.2f GB/s)\n", what, pair.measured * 1e3,
                rate(pair.measured), pair.measured / pair.anchor, anchor, pair.anchor * 1e3, rate(pair.anchor));
}

const char* form_name(engine::io::Sha256Form form) {
    switch (form) {
    case engine::io::Sha256Form::portable: return "portable";
    case engine::io::Sha256Form::x86_sha: return "x86 SHA";
    case engine::io::Sha256Form::arm_sha2: return "arm64 SHA2";
    }
    return "?";
}

}  // namespace

int main(int argc, char** argv) {
    int reps = 10;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--reps") == 0) reps = std::max(1, std::atoi(argv[i + 1]));
    }

    // SHA-256 of one block, each form against OpenSSL.
    const std::vector<std::byte> block(engine::io::FileBlockDigests::k_block_bytes, std::byte{0x5a});
    for (const engine::io::Sha256Form form : engine::io::available_sha256_forms()) {
        const Pair pair = best_in_turn(
            reps, 200,
            [&] {
                engine::io::Sha256 hash(form);
                hash.update(block);
                volatile std::uint8_t first = hash.finish()[0];
                (void)first;
            },
            [&] {
                unsigned char digest[EVP_MAX_MD_SIZE];
                unsigned int size = 0;
                EVP_Digest(block.data(), block.size(), digest, &size, EVP_sha256(), nullptr);
                volatile unsigned char first = digest[0];
                (void)first;
            });
        const std::string what = std::string("sha256 64 KiB, ") + form_name(form);
        print(what.c_str(), block.size(), pair, "OpenSSL");
    }

    // Digests of a whole file, against reading it.
    {
        const DigestFile file(256);
        const std::shared_ptr<const engine::io::OpenFile> opened = engine::io::OpenFile::open(file.path());
        std::vector<char> piece(1 << 20);
        const Pair pair = best_in_turn(
            reps, 1,
            [&] { (void)engine::io::FileBlockDigests::take(opened->descriptor(), opened->size(), opened->path()); },
            [&] {
                for (std::size_t at = 0; at < file.bytes(); at += piece.size()) {
                    if (::pread(opened->descriptor(), piece.data(), piece.size(), static_cast<off_t>(at)) <= 0) break;
                }
            });
        print("digests of 256 MiB", file.bytes(), pair, "pread");
    }

    // A checked read of a sealed file, against memcpy out of a mapping.
    {
        const DigestFile file(64);
        const std::shared_ptr<const engine::io::OpenFile> opened = engine::io::OpenFile::open(file.path());
        opened->seal();
        const engine::io::BinaryBlob checked = engine::io::read_binary_blob(opened, false);
        const engine::io::BinaryBlob mapped = engine::io::read_binary_blob(file.path(), true);
        for (const std::size_t bytes : {std::size_t{4} << 10, std::size_t{1} << 20, std::size_t{32} << 20}) {
            std::vector<std::byte> copy(bytes);
            // the mapping's pages in before either is timed
            std::memcpy(copy.data(), mapped.data() + 12345, bytes);
            const int calls = bytes < (1 << 20) ? 2000 : bytes < (8 << 20) ? 50 : 3;
            const Pair pair = best_in_turn(
                reps, calls, [&] { checked.copy_to(12345, copy.data(), bytes); },
                [&] { std::memcpy(copy.data(), mapped.data() + 12345, bytes); });
            const std::string what = "checked read of " + std::to_string(bytes >> 10) + " KiB";
            print(what.c_str(), bytes, pair, "memcpy");
        }
    }
    return 0;
}
