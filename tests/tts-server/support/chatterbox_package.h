#pragma once

// The generated Chatterbox package (q8_0, demo mode) that the family's package-writer test leaves
// in the build tree, placed inside a speech server's root, and the reference voice its tests
// speak with.

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "tests/tts-server/support/speech_server_fixture.h"
#include "tests/tts-server/support/wav_bytes.h"

namespace tts_server_testing {

inline constexpr const char* k_chatterbox_gguf = "chatterbox-q8_0.gguf";
inline constexpr const char* k_chatterbox_side_files[] = {"tokenizer.json", "grapheme_mtl_merged_expanded_v1.json",
                                                          "Cangjie5_TC.json", "conds.pt"};

// A model directory `folder` inside a root, with the package's files linked where the file system
// allows it (a hard link resolves inside the root, unlike a symbolic one), copied otherwise. The
// model file is always copied when the test is going to change it. Gives the model file's path.
inline std::string place_chatterbox_package(const std::filesystem::path& package, const std::string& root,
                                            const std::string& folder, bool copy_model = false) {
    namespace fs = std::filesystem;
    const fs::path directory = fs::path(root) / folder;
    fs::create_directories(directory);
    for (const char* name : k_chatterbox_side_files) {
        std::error_code linked;
        fs::create_hard_link(package / name, directory / name, linked);
        if (linked) fs::copy_file(package / name, directory / name);
    }
    std::error_code linked;
    if (!copy_model) fs::create_hard_link(package / k_chatterbox_gguf, directory / k_chatterbox_gguf, linked);
    if (copy_model || linked) fs::copy_file(package / k_chatterbox_gguf, directory / k_chatterbox_gguf);
    return (directory / k_chatterbox_gguf).string();
}

// The first half second of a spoken sentence at 16 kHz, written at `path`: the flow decoder runs
// over the reference's mel frames and the new ones alike, and half a second is a whole reference
// to every stage. False when the fixture is not the WAV file it should be.
inline bool write_chatterbox_reference(const std::string& path) {
    const std::string sentence =
        read_file((std::filesystem::path(QUILLMARSH_FIXTURES_DIR) / "chatterbox" / "reference_voice_16k_mono.wav")
                      .string());
    if (sentence.size() < 44 + 16000 || sentence.substr(36, 4) != "data") return false;
    const Bytes samples(sentence.begin() + 44, sentence.begin() + 44 + 16000);
    const Bytes wav = riff({chunk("fmt ", format_payload(1, 1, 16000, 16)), chunk("data", samples)});
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
    return true;
}

}  // namespace tts_server_testing
