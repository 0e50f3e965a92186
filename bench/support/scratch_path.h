#pragma once

// Where a benchmark writes its generated model or fixture: the temporary directory, under the
// benchmark's name and this process's id, so that two runs at once (two build trees benchmarked
// side by side) never overwrite or delete each other's files.

#include <filesystem>
#include <string>

#include <unistd.h>

namespace bench_support {

// A benchmark that writes into it removes it when done; one that keeps a cache between runs
// names its folder itself.
inline std::filesystem::path scratch_path(const std::string& name, const std::string& extension = "") {
    return std::filesystem::temp_directory_path() / (name + "_" + std::to_string(::getpid()) + extension);
}

}  // namespace bench_support
