// Writes a deterministic synthetic CosyVoice3 package for tests, benchmarks and demos.
//
//   write_cosyvoice3_package <directory> [--seed N] [--hidden H] [--type f32|q8_0] [--demo 0|1]
//
// --hidden is the language model's width (32 by default; 896 is the real width); every other
// network has its real shape. --demo 1 keeps the language model from drawing control ids, so
// generation runs until its token limit. Prints the path of the GGUF file.

#include <cstdint>
#include <iostream>
#include <string>

#include "tests/support/model_writers/cosyvoice3_package_writer.h"

namespace {

int usage() {
    std::cerr << "usage: write_cosyvoice3_package <directory> [--seed N] [--hidden H] [--type f32|q8_0] [--demo 0|1]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc % 2 != 0) return usage();
    model_writers::CosyVoice3PackageOptions options;
    try {
        for (int i = 2; i + 1 < argc; i += 2) {
            const std::string flag = argv[i];
            const std::string value = argv[i + 1];
            if (flag == "--seed") {
                options.seed = std::stoull(value);
            } else if (flag == "--hidden" && std::stoll(value) > 0) {
                options.hidden_size = std::stoll(value);
            } else if (flag == "--type" && (value == "f32" || value == "q8_0")) {
                options.weight_type = value == "f32" ? engine::assets::TensorStorageType::f32
                                                     : engine::assets::TensorStorageType::q8_0;
            } else if (flag == "--demo" && (value == "0" || value == "1")) {
                options.demo = value == "1";
            } else {
                return usage();
            }
        }
        std::cout << model_writers::write_cosyvoice3_package(argv[1], options).string() << "\n";
    } catch (const std::invalid_argument&) {
        return usage();
    } catch (const std::exception& error) {
        std::cerr << "write_cosyvoice3_package: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
