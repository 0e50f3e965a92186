// Writes a tiny generated model for tests, demos and benchmarks.
//
//   write_tiny_model qwen3_tts <directory> [--seed N] [--type base|voice_design|custom_voice] [--gguf FILE]
//   write_tiny_model hift <file.safetensors> [--seed N] [--config s3gen|cosyvoice3] [--channels N] [--prefix P]

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "tests/support/model_writers/hift_model_writer.h"
#include "tests/support/model_writers/qwen3_tts_model_writer.h"

namespace {

int usage() {
    std::cerr << "usage: write_tiny_model qwen3_tts <directory> [--seed N] [--type base|voice_design|custom_voice]"
                 " [--gguf FILE]\n"
                 "       write_tiny_model hift <file.safetensors> [--seed N] [--config s3gen|cosyvoice3] [--channels N]"
                 " [--prefix P]\n";
    return 2;
}

int write_hift(int argc, char** argv) {
    std::uint64_t seed = 1;
    std::string kind = "s3gen";
    std::int64_t channels = 32;
    std::string prefix;
    for (int i = 3; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const std::string value = argv[i + 1];
        if (flag == "--seed") {
            seed = std::stoull(value);
        } else if (flag == "--config" && (value == "s3gen" || value == "cosyvoice3")) {
            kind = value;
        } else if (flag == "--channels") {
            channels = std::stoll(value);
        } else if (flag == "--prefix") {
            prefix = value;
        } else {
            return usage();
        }
    }
    if (argc % 2 == 0) {
        return usage();
    }
    auto config = kind == "s3gen" ? model_writers::tiny_hift_s3gen_config(channels)
                                  : model_writers::tiny_hift_cosyvoice3_config(channels);
    config.prefix = prefix;
    try {
        model_writers::write_hift_vocoder_weights(argv[2], config, seed);
    } catch (const std::exception& error) {
        std::cerr << "write_tiny_model: " << error.what() << "\n";
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "hift") {
        return write_hift(argc, argv);
    }
    if (argc < 3 || std::string(argv[1]) != "qwen3_tts") {
        return usage();
    }
    model_writers::Qwen3TTSTinyModel model;
    const std::filesystem::path directory = argv[2];
    std::filesystem::path gguf;
    for (int i = 3; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const std::string value = argv[i + 1];
        if (flag == "--seed") {
            model.seed = std::stoull(value);
        } else if (flag == "--type") {
            model.tts_model_type = value;
        } else if (flag == "--gguf") {
            gguf = value;
        } else {
            return usage();
        }
    }
    if (argc % 2 == 0) {
        return usage();
    }
    try {
        model_writers::write_qwen3_tts_model(directory, model);
        if (!gguf.empty()) {
            model_writers::convert_qwen3_tts_model_to_gguf(directory, gguf);
        }
    } catch (const std::exception& error) {
        std::cerr << "write_tiny_model: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
