/*
 * Locates, reads and sizes engine files named in comma-separated entries. engine_resources ties
 * the helpers together: split_paths cuts each entry into names, resolve_engine_path finds each
 * one, and engine_memory_mib is asked for an estimate before the file size is used instead.
 * read_engine is separate and loads one file whole. No state is kept between calls.
 */
#include "engine/runtime/rknn_engine.h"

#include <fstream>
#include <set>
#include <stdexcept>
#include <string_view>
#include <system_error>

namespace engine::rknn {

namespace fs = std::filesystem;

std::vector<std::string> split_paths(std::string_view entry) {
    std::vector<std::string> names;
    while (true) {
        const std::size_t comma = entry.find(',');
        // A comma at position 0 marks an empty name. For "a,,b" the rounds see "a,,b", ",b" and
        // "b": the first adds "a", the second adds nothing, the third adds "b" and returns.
        if (comma != 0 && !entry.empty()) {
            names.emplace_back(entry.substr(0, comma));
        }
        if (comma == std::string_view::npos) {
            return names;
        }
        entry.remove_prefix(comma + 1);
    }
}

std::string resolve_engine_path(const std::string& name, const fs::path& model_dir) {
    if (name.empty() || model_dir.empty() || fs::path(name).has_root_directory()) {
        return name;
    }
    const fs::path joined = model_dir / name;
    std::error_code error;
    // The error_code form does not throw, so a path that cannot be examined is treated as not
    // found.
    if (fs::exists(joined, error)) {
        return joined.string();
    }
    return name;
}

std::vector<std::uint8_t> read_engine(const std::string& path, const std::string& label) {
    // A directory opens as a stream here but reports an absurd size, so it is refused as unopenable.
    std::error_code error;
    std::ifstream file;
    if (!fs::is_directory(path, error)) {
        // Opening at the end makes tellg below report the file size; the seekg before the read
        // goes back to the start.
        file.open(path, std::ios::binary | std::ios::ate);
    }
    if (!file.is_open()) {
        throw std::runtime_error(label + ": cannot open model " + path);
    }
    const std::streamoff size = file.tellg();
    // A failed tellg yields -1 and is reported as empty too, before the value could become a huge
    // vector size.
    if (size <= 0) {
        throw std::runtime_error(label + ": model " + path + " is empty");
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size), 0);
    file.seekg(0, std::ios::beg);
    if (!file.read(reinterpret_cast<char*>(bytes.data()), size)) {
        throw std::runtime_error(label + ": short read on " + path);
    }
    return bytes;
}

std::string status(const std::string& label, const char* call, int code) {
    return label + ": " + call + " failed with code " + std::to_string(code);
}

std::string driver_report() {
    return {};
}

// Returning 0 makes engine_resources count the file size.
std::int64_t engine_memory_mib(const std::string&, const std::string&) {
    return 0;
}

runtime::ModelResourcePlan engine_resources(const std::vector<std::string>& entries, const fs::path& model_path) {
    std::error_code error;
    const fs::path base = fs::is_directory(model_path, error) ? model_path : model_path.parent_path();
    runtime::ModelResourcePlan plan;
    std::set<fs::path> seen;
    for (const std::string& entry : entries) {
        for (const std::string& name : split_paths(entry)) {
            const std::string path = resolve_engine_path(name, base);
            if (!fs::is_regular_file(path, error)) {
                continue;
            }
            fs::path canonical = fs::weakly_canonical(path);
            // Comparing canonical paths makes "a.rknn" and "./a.rknn" one engine, so its memory is
            // not added twice.
            if (!seen.insert(canonical).second) {
                continue;
            }
            const std::int64_t mib = engine_memory_mib(path, "model resources");
            // The shift by 20 turns MiB into bytes: 3 becomes 3145728.
            const std::uint64_t bytes =
                mib > 0 ? static_cast<std::uint64_t>(mib) << 20 : static_cast<std::uint64_t>(fs::file_size(path));
            plan.engines.push_back({canonical.string(), bytes});
            plan.total_bytes += bytes;
        }
    }
    return plan;
}

}  // namespace engine::rknn
