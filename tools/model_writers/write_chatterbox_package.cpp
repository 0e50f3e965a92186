// Writes a deterministic synthetic Chatterbox package for tests, benchmarks and demos.
//
//   write_chatterbox_package <directory> [--seed N] [--type f32|q8_0] [--demo 0|1]
//                            [--full-multilingual 0|1] [--english-only 0|1]
//
// The English T3, the voice encoder and S3Gen have their real shapes; the multilingual T3s are
// narrow placeholders unless --full-multilingual 1 asks for full copies, and absent (their name
// spaces hold a marker only, as in a conversion for English only) with --english-only 1. --demo 1 keeps T3 from
// drawing the start and stop tokens, so generation runs until its token limit. Prints the path
// of the GGUF file.

#include <iostream>
#include <string>

#include "tests/support/model_writers/chatterbox_package_writer.h"

namespace {

int usage() {
    std::cerr << "usage: write_chatterbox_package <directory> [--seed N] [--type "
                 "f32|q8_0] [--demo 0|1]"
                 " [--full-multilingual 0|1] [--english-only 0|1]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc % 2 != 0) return usage();
    model_writers::ChatterboxPackageOptions options;
    try {
        for (int i = 2; i + 1 < argc; i += 2) {
            const std::string flag = argv[i];
            const std::string value = argv[i + 1];
            const bool flag_value = value == "1";
            if (flag == "--seed") {
                options.seed = std::stoull(value);
            } else if (flag == "--type" && (value == "f32" || value == "q8_0")) {
                options.weight_type =
                    value == "f32" ? engine::assets::TensorStorageType::f32 : engine::assets::TensorStorageType::q8_0;
            } else if (flag == "--demo" && (value == "0" || value == "1")) {
                options.demo = flag_value;
            } else if (flag == "--full-multilingual" && (value == "0" || value == "1")) {
                options.full_multilingual = flag_value;
            } else if (flag == "--english-only" && (value == "0" || value == "1")) {
                options.english_only = flag_value;
            } else {
                return usage();
            }
        }
        std::cout << model_writers::write_chatterbox_package(argv[1], options).string() << "\n";
    } catch (const std::invalid_argument&) {
        return usage();
    } catch (const std::exception& error) {
        std::cerr << "write_chatterbox_package: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
