// What judging a model file by its bytes costs: SHA-256 in each form this machine runs, the
// digests of a whole file taken once when a model is loaded (the file in the page cache, as it is
// right after the load read it), and a checked read of a tensor-sized range afterwards.
#include "engine/io/binary_blob.h"
#include "engine/io/file_block_digests.h"
#include "engine/io/sha256.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

void BM_Sha256(benchmark::State& state) {
    const auto& forms = engine::io::available_sha256_forms();
    if (static_cast<std::size_t>(state.range(0)) >= forms.size()) {
        state.SkipWithError("form not available on this machine");
        return;
    }
    const engine::io::Sha256Form form = forms[static_cast<std::size_t>(state.range(0))];
    const std::vector<std::byte> block(engine::io::FileBlockDigests::k_block_bytes, std::byte{0x5a});
    for (auto _ : state) {
        engine::io::Sha256 hash(form);
        hash.update(block);
        benchmark::DoNotOptimize(hash.finish());
    }
    state.SetLabel(form == engine::io::Sha256Form::portable ? "portable"
                   : form == engine::io::Sha256Form::x86_sha ? "x86 SHA" : "arm64 SHA2");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(block.size()));
}
BENCHMARK(BM_Sha256)->DenseRange(0, 1);

// A file of `megabytes`, written once per run.
class DigestFile {
public:
    explicit DigestFile(std::size_t megabytes)
        : path_(fs::temp_directory_path() / ("bench_file_block_digests_" + std::to_string(::getpid()) + "_" +
                                             std::to_string(megabytes))) {
        std::ofstream out(path_, std::ios::binary);
        std::vector<char> chunk(1 << 20);
        for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + 7);
        for (std::size_t m = 0; m < megabytes; ++m) out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
    ~DigestFile() { fs::remove(path_); }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

void BM_TakeDigests(benchmark::State& state) {
    const auto megabytes = static_cast<std::size_t>(state.range(0));
    const DigestFile file(megabytes);
    const std::shared_ptr<const engine::io::OpenFile> opened = engine::io::OpenFile::open(file.path());
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            engine::io::FileBlockDigests::take(opened->descriptor(), opened->size(), opened->path()));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                            static_cast<std::int64_t>(megabytes << 20));
}
BENCHMARK(BM_TakeDigests)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

// A checked read of a range against a plain copy out of a mapping of the same file.
void BM_CheckedRead(benchmark::State& state) {
    const auto bytes = static_cast<std::size_t>(state.range(0));
    const DigestFile file(64);
    const std::shared_ptr<const engine::io::OpenFile> opened = engine::io::OpenFile::open(file.path());
    opened->seal();
    const engine::io::BinaryBlob blob = engine::io::read_binary_blob(opened, false);
    for (auto _ : state) {
        benchmark::DoNotOptimize(blob.bytes(12345, bytes));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_CheckedRead)->Arg(4 << 10)->Arg(1 << 20)->Arg(32 << 20);

void BM_MappedCopy(benchmark::State& state) {
    const auto bytes = static_cast<std::size_t>(state.range(0));
    const DigestFile file(64);
    const engine::io::BinaryBlob blob = engine::io::read_binary_blob(file.path(), true);
    std::vector<std::byte> copy(bytes);
    for (auto _ : state) {
        std::copy_n(blob.data() + 12345, bytes, copy.data());
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_MappedCopy)->Arg(4 << 10)->Arg(1 << 20)->Arg(32 << 20);

}  // namespace

BENCHMARK_MAIN();
