/*
 * Runs a denoising or super-resolution model over one WAV file or over the WAV files of a
 * directory. The name is checked against the requested kind, resolved to its asset, and loaded
 * into a UtilityRun that hides which model is behind it. Input is then read as mono at the model's
 * rate, processed, and written as 16-bit PCM at the rate the model returned. A directory run loads
 * the model once, and checks the planned output names for collisions before it writes the first
 * file.
 */
#include "engine/models/enhancement/audio_utility_drivers.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <sys/stat.h>

#include "engine/audio/mono_conversion.h"
#include "engine/audio/builtin_audio_utility.h"
#include "engine/models/enhancement/deepfilternet2/deepfilternet2_model.h"
#include "engine/models/enhancement/flashsr_model.h"
#include "engine/models/enhancement/gtcrn_model.h"
#include "engine/models/enhancement/mono_audio.h"
#include "engine/models/enhancement/rnnoise/rnnoise_model.h"
#include "engine/models/enhancement/zipenhancer/zipenhancer_model.h"
#include "engine/audio/wav_writer.h"

namespace engine::audio {
namespace {

// A loaded model reduced to the one call the drivers make; the model lives as long as the call.
using UtilityRun = std::function<MonoAudio(const std::vector<float>&)>;
using UtilityLoad = UtilityRun (*)(const std::filesystem::path& asset, const core::BackendConfig& backend);

// The model sits behind a shared_ptr because std::function needs a copyable target; copies of the
// returned call share one model. The rate in the called method's name has to agree with the
// utility's input_sample_rate, as that is what process resamples to and nothing here compares
// them.
UtilityRun load_deepfilternet2(const std::filesystem::path& directory, const core::BackendConfig& backend) {
    auto model = std::make_shared<DeepFilterNet2Model>(DeepFilterNet2Model::load_from_directory(directory, backend));
    return [model](const std::vector<float>& samples) { return model->run_mono_48k(samples); };
}

UtilityRun load_rnnoise(const std::filesystem::path& checkpoint, const core::BackendConfig& backend) {
    auto model = std::make_shared<RnnoiseModel>(RnnoiseModel::load_from_safetensors(checkpoint, backend));
    return [model](const std::vector<float>& samples) {
        RnnoiseWaveformOutput output = model->process_mono_48k(samples);
        // This model has an output type of its own, repacked here so that the drivers see
        // MonoAudio from every loader; the samples are moved, not copied.
        return MonoAudio{output.sample_rate, std::move(output.samples)};
    };
}

UtilityRun load_zipenhancer(const std::filesystem::path& directory, const core::BackendConfig& backend) {
    auto model = std::make_shared<ZipEnhancerModel>(ZipEnhancerModel::load_from_directory(directory, backend));
    return [model](const std::vector<float>& samples) { return model->denoise_mono_16k(samples); };
}

// Serves the four GTCRN names; the checkpoint path is the one thing that tells them apart.
UtilityRun load_gtcrn(const std::filesystem::path& checkpoint, const core::BackendConfig& backend) {
    auto model = std::make_shared<GTCRNModel>(GTCRNModel::load_from_safetensors(checkpoint, backend));
    return [model](const std::vector<float>& samples) { return model->denoise_mono_16k(samples); };
}

UtilityRun load_flashsr(const std::filesystem::path& directory, const core::BackendConfig& backend) {
    auto model = std::make_shared<FlashSrModel>(FlashSrModel::load_from_directory(directory, backend));
    return [model](const std::vector<float>& samples) { return model->super_resolve_mono_16k(samples); };
}

struct UtilityLoader {
    std::string_view name;
    UtilityLoad load;  // takes what resolve_builtin_audio_utility_asset gives for the name
};

// A new utility needs a row here, and the array size raised with it. A size larger than the number
// of rows would compile and leave entries with an empty name and a null load.
constexpr std::array<UtilityLoader, 8> utility_loaders{{
    {"deepfilternet2", load_deepfilternet2},
    {"rnnoise", load_rnnoise},
    {"zipenhancer", load_zipenhancer},
    {"gtcrn", load_gtcrn},
    {"gtcrn_streaming", load_gtcrn},
    {"gtcrn_dns3", load_gtcrn},
    {"gtcrn_vctk", load_gtcrn},
    {"flashsr", load_flashsr},
}};

// Keeps the registry entry beside the model call, since process needs its input rate and
// run_directory its name.
struct LoadedUtility {
    BuiltinAudioUtility utility;
    UtilityRun run;

    // The file read as mono at the model's input rate, through the model.
    MonoAudio process(const std::filesystem::path& input) const {
        return run(read_wav_f32_as_mono_linear_resampled(input, utility.input_sample_rate));
    }
};

// Before anything else: no file-system access for a name the driver does not take.
BuiltinAudioUtility require_utility_of_kind(std::string_view name, AudioUtilityKind kind) {
    const std::optional<BuiltinAudioUtility> utility = find_builtin_audio_utility(name);
    // A known name of the other kind is refused just like an unknown one, with the list of names
    // this driver takes.
    if (utility && utility->kind == kind) return *utility;
    if (kind == AudioUtilityKind::denoise) {
        detail::throw_unsupported_model("denoise", name, detail::kDenoiseUtilityNames);
    }
    // The function ends without a return, so both throwing calls must not come back.
    detail::throw_unsupported_model("super_resolve", name, detail::kSuperResolveUtilityNames);
}

// Works from cheap to costly: name, then asset directory, then loading the model, so a wrong name
// or a missing install is reported without any model being read.
LoadedUtility load_utility(std::string_view name, AudioUtilityKind kind, const AudioUtilityPaths& paths) {
    const BuiltinAudioUtility utility = require_utility_of_kind(name, kind);
    const std::filesystem::path asset = resolve_builtin_audio_utility_asset(paths, utility.name);
    const auto loader = std::find_if(utility_loaders.begin(), utility_loaders.end(),
                                     [&](const UtilityLoader& row) { return row.name == utility.name; });
    // Reached when a utility passes the name check and asset resolution but has no row in
    // utility_loaders, which is a mistake in the program and not in the request; hence
    // logic_error.
    if (loader == utility_loaders.end())
        throw std::logic_error("no loader for audio utility: " + std::string(utility.name));
    return LoadedUtility{utility, loader->load(asset, paths.backend)};
}

void create_output_parent(const std::filesystem::path& output) {
    // A bare name such as "out.wav" has an empty parent path, and there is nothing to create for
    // it.
    if (output.has_parent_path()) std::filesystem::create_directories(output.parent_path());
}

// The rate comes from the model's result, so it can differ from the input file's rate.
void write_output(const std::filesystem::path& output, const MonoAudio& audio) {
    write_pcm16_wav(output, audio.sample_rate, 1, audio.samples);
}

// Folds ASCII case, so "take.WAV" counts. A file named just ".wav" does not: the standard library
// treats that whole name as the stem and its extension as empty.
bool has_wav_extension(const std::filesystem::path& path) {
    std::string extension = path.extension().string();
    for (char& c : extension) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return extension == ".wav";
}

std::vector<std::filesystem::path> sorted_wav_files(const std::filesystem::path& directory) {
    std::error_code error;
    // Asking with an error code turns a path that cannot be examined into the same message as a
    // missing directory.
    if (!std::filesystem::is_directory(directory, error)) {
        throw std::runtime_error("audio utility input directory is missing: " + directory.string());
    }
    std::vector<std::filesystem::path> files;
    // Lists one level; files in subdirectories are not picked up.
    for (const std::filesystem::directory_entry& entry : std::filesystem::directory_iterator(directory)) {
        // A dangling link is no regular file: skipped like any other entry that is not one.
        std::error_code status_error;
        if (entry.is_regular_file(status_error) && has_wav_extension(entry.path())) files.push_back(entry.path());
    }
    // Directory iteration has no defined order. Sorting makes the processing order, the order of
    // the returned outputs and the file named in a collision error repeatable.
    std::sort(files.begin(), files.end());
    if (files.empty()) {
        throw std::runtime_error("audio utility input directory contains no WAV files: " + directory.string());
    }
    return files;
}

// Replaces the extension and keeps earlier dots: "take.v2.wav" with "_gtcrn" gives
// "take.v2_gtcrn.wav". "a.wav" and "a.WAV" therefore map to the same name, which
// refuse_colliding_outputs has to catch.
std::filesystem::path output_file_name(const std::filesystem::path& input, std::string_view suffix) {
    std::string name = input.stem().string();
    name.append(suffix).append(".wav");
    return name;
}

std::filesystem::path output_path_for(const std::filesystem::path& input, const std::filesystem::path& output_directory,
                                      std::string_view suffix) {
    // Runs once per input and does nothing when the directory exists. It sits here, behind the
    // collision check, so a refused run creates no directory.
    std::filesystem::create_directories(output_directory);
    return output_directory / output_file_name(input, suffix);
}

// The name as a case-insensitive volume compares it (ASCII letters folded; the identity check
// below covers what that misses for files that exist).
std::string folded_name(const std::filesystem::path& name) {
    std::string text = name.string();
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// The device and inode of the directory entry itself (a link is not followed), if it exists.
std::optional<std::pair<dev_t, ino_t>> entry_identity(const std::filesystem::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
    return std::pair{status.st_dev, status.st_ino};
}

// The standard library has no hash for pairs. The multiplication spreads the device number over
// the word before the inode is mixed in; equal hashes cost only time, because the map still
// compares the full pair.
struct IdentityHash {
    std::size_t operator()(const std::pair<dev_t, ino_t>& id) const noexcept {
        return std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(id.first) * 0x9E3779B97F4A7C15ull ^
                                          static_cast<std::uint64_t>(id.second));
    }
};

// Two inputs whose names differ only in case share an output, and with the output directory
// equal to the input directory an output can land on an input that has not been read yet. Both
// would lose data silently, so such a run is refused before the first write. Names are compared
// case-folded, as the default macOS volume does; the directories are compared with links and dot
// segments resolved and by identity, so differently spelled paths to one directory count as the
// same; and an output name that already exists as one of the inputs (a case-insensitive volume
// finds "take_GTCRN.wav" under "Take_gtcrn.wav") is caught by its device and inode.
void refuse_colliding_outputs(const std::vector<std::filesystem::path>& inputs,
                              const std::filesystem::path& input_directory,
                              const std::filesystem::path& output_directory, std::string_view suffix) {
    // The weak form accepts a path whose last parts do not exist yet, as is usual for an output
    // directory before its first run.
    const std::filesystem::path resolved_input = std::filesystem::weakly_canonical(input_directory);
    const std::filesystem::path resolved_output = std::filesystem::weakly_canonical(output_directory);
    const auto input_directory_id = entry_identity(resolved_input);
    const bool same_directory = resolved_input == resolved_output ||
                                (input_directory_id && input_directory_id == entry_identity(resolved_output));
    // Filled only when both directories are the same, so for different directories the name lookup
    // below finds nothing and the identity check decides.
    std::unordered_map<std::string, std::size_t> listed_inputs;
    std::unordered_map<std::pair<dev_t, ino_t>, std::size_t, IdentityHash> input_ids;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (same_directory) listed_inputs.emplace(folded_name(inputs[i].filename()), i);
        // An entry that cannot be examined is left out. For hard links to one file the first index
        // stays, which affects only the name shown in the error.
        if (const auto id = entry_identity(inputs[i])) input_ids.emplace(*id, i);
    }
    // Folded output name to the index of the input that claimed it.
    std::unordered_map<std::string, std::size_t> outputs;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const std::filesystem::path name = output_file_name(inputs[i], suffix);
        const std::string key = folded_name(name);
        std::optional<std::size_t> overwritten;
        // Example for a repeated run in place: the directory holds "take.wav" and "take_gtcrn.wav"
        // from the run before. With the suffix "_gtcrn" the output for "take.wav" is found among
        // the listed inputs, and the run is refused.
        if (const auto input = listed_inputs.find(key); input != listed_inputs.end()) {
            overwritten = input->second;
        } else if (const auto id = entry_identity(resolved_output / name)) {
            if (const auto same = input_ids.find(*id); same != input_ids.end()) overwritten = same->second;
        }
        if (overwritten) {
            throw std::runtime_error("audio utility output for " + inputs[i].string() +
                                     " would overwrite the input file: " + inputs[*overwritten].string());
        }
        // emplace leaves an existing entry alone and returns it, which gives the earlier input for
        // the message. "A.wav" at index 0 and "a.wav" at index 1 both fold to "a_gtcrn.wav", so
        // index 1 is refused.
        if (const auto [earlier, added] = outputs.emplace(key, i); !added) {
            throw std::runtime_error("audio utility output for " + inputs[i].string() +
                                     " would overwrite the output for " + inputs[earlier->second].string() + ": " +
                                     (output_directory / name).string());
        }
    }
}

// The output's parent directory is created after processing has succeeded, so a failed load or an
// unreadable input leaves nothing behind. Input and output are not compared: with the same path
// for both, the file is read first and then replaced by the result.
void run_file(const std::filesystem::path& input, const std::filesystem::path& output, std::string_view name,
              AudioUtilityKind kind, const AudioUtilityPaths& paths) {
    const LoadedUtility loaded = load_utility(name, kind, paths);
    const MonoAudio result = loaded.process(input);
    create_output_parent(output);
    write_output(output, result);
}

AudioUtilityBatchResult run_directory(const std::filesystem::path& input_directory,
                                      const std::filesystem::path& output_directory, std::string_view name,
                                      AudioUtilityKind kind, const AudioUtilityPaths& paths) {
    // Loaded before the inputs are listed, so a bad name or missing asset is reported ahead of a
    // missing input directory.
    const LoadedUtility loaded = load_utility(name, kind, paths);
    const std::vector<std::filesystem::path> inputs = sorted_wav_files(input_directory);
    std::string suffix = "_";
    // The suffix is the utility's name, so results of different utilities can share an output
    // directory.
    suffix.append(loaded.utility.name);
    refuse_colliding_outputs(inputs, input_directory, output_directory, suffix);
    AudioUtilityBatchResult result;
    result.outputs.reserve(inputs.size());
    for (const std::filesystem::path& input : inputs) {
        const std::filesystem::path output = output_path_for(input, output_directory, suffix);
        // One file is processed and written before the next is read. If a later file fails, the
        // exception discards the result list, but the outputs written so far stay on disk.
        write_output(output, loaded.process(input));
        result.outputs.push_back(output);
    }
    return result;
}

}  // namespace

// Fixes the kind, so a name that is not a denoiser is refused before any file access; the other
// three entry points work the same way.
void denoise_file(const std::filesystem::path& input, const std::filesystem::path& output, std::string_view name,
                  const AudioUtilityPaths& paths) {
    run_file(input, output, name, AudioUtilityKind::denoise, paths);
}

void super_resolve_file(const std::filesystem::path& input, const std::filesystem::path& output, std::string_view name,
                        const AudioUtilityPaths& paths) {
    run_file(input, output, name, AudioUtilityKind::super_resolve, paths);
}

// The returned outputs follow the sorted order of the inputs, one path for each.
AudioUtilityBatchResult denoise_directory(const std::filesystem::path& input_directory,
                                          const std::filesystem::path& output_directory, std::string_view name,
                                          const AudioUtilityPaths& paths) {
    return run_directory(input_directory, output_directory, name, AudioUtilityKind::denoise, paths);
}

// Shares run_directory with the denoiser, so the same naming, collision check and partial results
// on failure apply.
AudioUtilityBatchResult super_resolve_directory(const std::filesystem::path& input_directory,
                                                const std::filesystem::path& output_directory, std::string_view name,
                                                const AudioUtilityPaths& paths) {
    return run_directory(input_directory, output_directory, name, AudioUtilityKind::super_resolve, paths);
}

}  // namespace engine::audio
