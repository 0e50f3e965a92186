#pragma once

// The builtin audio utilities run over WAV files: each call loads the named model from the asset
// root once, reads every input as mono at the rate the model consumes, runs the model and writes
// mono 16-bit PCM WAV files at the rate it produces. The model is released when the call returns.
//
// Names are checked before anything else: the denoise drivers take the seven denoisers, the
// super-resolve drivers only "flashsr"; any other name raises "unsupported audio utility model for
// denoise: <name> (valid: ...)" or "... for super_resolve: <name> (valid: flashsr)".

#include <filesystem>
#include <string_view>
#include <vector>

#include "engine/models/enhancement/audio_utility_assets.h"

namespace engine::audio {

struct AudioUtilityBatchResult {
    std::vector<std::filesystem::path> outputs;  // one per input, in processing order
};

// Writes `output` (an existing file is written over), creating its missing parent directories.
void denoise_file(const std::filesystem::path& input, const std::filesystem::path& output, std::string_view name,
                  const AudioUtilityPaths& paths);
void super_resolve_file(const std::filesystem::path& input, const std::filesystem::path& output, std::string_view name,
                        const AudioUtilityPaths& paths);

// Every regular file directly in `input_directory` (symbolic links to one included) whose extension
// is ".wav" in any letter case, in byte order of the file names, to output_directory / (stem + "_"
// + name + ".wav"), the output directory being created when missing. After the model has loaded, a
// directory that is not one throws "audio utility input directory is missing: <dir>" and one
// without such files "audio utility input directory contains no WAV files: <dir>". Before anything
// is written, a run in which two inputs would write the same output, or an output would overwrite
// one of the listed inputs, is refused with an error naming both; any other existing file is
// written over. The first failing file stops the run: its error propagates and the outputs written
// before it stay on disk.
AudioUtilityBatchResult denoise_directory(const std::filesystem::path& input_directory,
                                          const std::filesystem::path& output_directory, std::string_view name,
                                          const AudioUtilityPaths& paths);
AudioUtilityBatchResult super_resolve_directory(const std::filesystem::path& input_directory,
                                                const std::filesystem::path& output_directory, std::string_view name,
                                                const AudioUtilityPaths& paths);

}  // namespace engine::audio
