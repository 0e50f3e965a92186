#pragma once

// File-level work on precompiled NPU engine files (the "rknn" source format): resolving their
// names against the model directory, reading one whole, planning the memory of a set of them,
// and NPU status messages. This build carries no NPU runtime, so the memory estimate and the
// driver report have nothing to say; families refuse to run such an implementation themselves.
// Failures are std::runtime_error.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "engine/runtime/model_resource_plan.h"

namespace engine::rknn {

// The name itself when it or the directory is empty, when it is absolute, or when the
// directory holds nothing under that name (it is then tried from the working directory);
// otherwise the directory joined with it.
std::string resolve_engine_path(const std::string& name, const std::filesystem::path& model_dir);

// The comma-separated names of one entry, untrimmed, empty ones dropped ("a,,b" gives two).
std::vector<std::string> split_paths(std::string_view entry);

// The whole file: "<label>: cannot open model <path>", "<label>: model <path> is empty" and
// "<label>: short read on <path>".
std::vector<std::uint8_t> read_engine(const std::string& path, const std::string& label);

// "<label>: <call> failed with code <code>".
std::string status(const std::string& label, const char* call, int code);

// A description of the NPU driver; empty without an NPU runtime.
std::string driver_report();

// The NPU runtime's memory need of an engine in MiB; 0 (unknown) without an NPU runtime.
std::int64_t engine_memory_mib(const std::string& path, const std::string& label);

// The engines named by the entries (each a comma-separated list; names untrimmed, empty names
// skipped), resolved against the model directory (the model path, or its parent for a file).
// Names that are no regular file are left out; a file named twice counts once. Each engine
// needs its runtime estimate when known, else its file size.
runtime::ModelResourcePlan engine_resources(const std::vector<std::string>& entries,
                                            const std::filesystem::path& model_path);

}  // namespace engine::rknn
