// Writes a tiny generated model for tests, demos and benchmarks.
//
//   write_tiny_model qwen3_tts <directory> [--talker-reference 0|1] [--seed N] [--type base|voice_design|custom_voice]
//                    [--code-groups G] [--end-token random|never|first_allowed|never_sampled]
//                    [--speaker-encoder ENC_DIM] [--speech-encoder 0|1] [--gguf FILE]
//   write_tiny_model qwen3_speech_encoder <file.safetensors> [--seed N]
//   write_tiny_model hift <file.safetensors> [--seed N] [--config s3gen|cosyvoice3] [--channels N] [--prefix P]
//   write_tiny_model flashsr <file.safetensors> [--seed N]
//   write_tiny_model gtcrn <file.safetensors> [--seed N]
//   write_tiny_model zipenhancer <directory> [--seed N]
//   write_tiny_model campplus <file.safetensors> [--seed N] [--layout separate|merged] [--embedding E]
//                    [--optional-biases 0|1]
//   write_tiny_model s3_tokenizer <file.safetensors> [--seed N] [--heads N] [--head-dim D] [--blocks 0,1,3]
//   write_tiny_model s3gen <file.safetensors> [--seed N] [--flow-mode 0|1]
//   write_tiny_model dit <directory> [--case NAME]
//
// dit writes <case>.safetensors and <case>.json (the case's description) for every DiT test case,
// or for the one named.
// --speech-encoder 1 adds the full-size speech-tokenizer encoder that voice cloning needs, with a
// decoder and code predictor sized for its codes (16 code groups of 2048 entries).
// --talker-reference 1 writes the talker of the reference fixtures; flags after it still apply.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "tests/support/model_writers/dit_model_writer.h"
#include "tests/support/model_writers/flashsr_model_writer.h"
#include "tests/support/model_writers/gtcrn_model_writer.h"
#include "tests/support/model_writers/campplus_model_writer.h"
#include "tests/support/model_writers/hift_model_writer.h"
#include "tests/support/model_writers/qwen3_tts_model_writer.h"
#include "tests/support/model_writers/s3_tokenizer_model_writer.h"
#include "tests/support/model_writers/s3gen_model_writer.h"
#include "tests/support/model_writers/zipenhancer_model_writer.h"

namespace {

// Returns the exit code itself, so callers can write return usage(). Code 2 stands for a bad
// command line, while the writers' catch blocks return 1 for a failed write.
int usage() {
    std::cerr << "usage: write_tiny_model qwen3_tts <directory> [--seed N] [--type base|voice_design|custom_voice]"
                 " [--code-groups G] [--talker-reference 0|1] [--end-token random|never|first_allowed|never_sampled]"
                 " [--speaker-encoder ENC_DIM] [--speech-encoder 0|1] [--gguf FILE]\n"
                 "       write_tiny_model qwen3_speech_encoder <file.safetensors> [--seed N]\n"
                 "       write_tiny_model hift <file.safetensors> [--seed N] [--config s3gen|cosyvoice3] [--channels N]"
                 " [--prefix P]\n"
                 "       write_tiny_model flashsr <file.safetensors> [--seed N]\n"
                 "       write_tiny_model gtcrn <file.safetensors> [--seed N]\n"
                 "       write_tiny_model zipenhancer <directory> [--seed N]\n"
                 "       write_tiny_model campplus <file.safetensors> [--seed N] [--layout separate|merged]"
                 " [--embedding E] [--optional-biases 0|1]\n"
                 "       write_tiny_model s3_tokenizer <file.safetensors> [--seed N] [--heads N] [--head-dim D]"
                 " [--blocks 0,1,3]\n"
                 "       write_tiny_model s3gen <file.safetensors> [--seed N] [--flow-mode 0|1]\n"
                 "       write_tiny_model dit <directory> [--case NAME]\n";
    return 2;
}

// argv[1] is the model kind and argv[2] the output path, so flag and value pairs start at index 3.
// Nothing is written until the whole command line has been accepted.
int write_s3gen(int argc, char** argv) {
    std::uint64_t seed = 1;
    std::int32_t flow_mode = 0;
    // The i + 1 bound keeps the value inside argv; a last flag without a value is not visited here
    // and is left to the parity check below.
    for (int i = 3; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const std::string value = argv[i + 1];
        if (flag == "--seed") {
            seed = std::stoull(value);
        } else if (flag == "--flow-mode" && (value == "0" || value == "1")) {
            flow_mode = value == "1" ? 1 : 0;
        } else {
            return usage();
        }
    }
    // Program, kind and path make three arguments and each pair adds two, so a complete command
    // line has an odd count. With s3gen out.safetensors --seed, argc is 4: the loop never runs,
    // and this line refuses the lone flag instead of ignoring it.
    if (argc % 2 == 0) return usage();
    try {
        model_writers::write_s3gen_weights(argv[2], model_writers::tiny_s3gen_config(flow_mode), seed);
    } catch (const std::exception& error) {
        std::cerr << "write_tiny_model: " << error.what() << "\n";
        return 1;
    }
    return 0;
}

// Parses like write_s3gen, but gathers the kind, channels and prefix in locals first, because the
// configuration can be built only once they are all known.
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
    // Built after the loop so that --config and --channels may come in either order. kind can hold
    // only the two accepted names here, so the else branch means cosyvoice3.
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

// Flag/value pairs after the output path, handed to `apply`; false from it means a bad flag.
template <typename Apply>
int write_with_flags(int argc, char** argv, Apply apply, const std::function<void()>& write) {
    // Checked before any flag is applied, so the loop below always ends exactly at argc and every
    // flag has its value.
    if (argc % 2 == 0) return usage();
    for (int i = 3; i + 1 < argc; i += 2) {
        if (!apply(std::string(argv[i]), std::string(argv[i + 1]))) return usage();
    }
    try {
        // Runs only after each pair has been accepted. The callers' callbacks capture their
        // settings by reference, which is how values stored by apply reach the writer.
        write();
    } catch (const std::exception& error) {
        std::cerr << "write_tiny_model: " << error.what() << "\n";
        return 1;
    }
    return 0;
}

// Supplies only the flag handling and the final write; write_with_flags does the pairing, the
// error report and the exit code. Both lambdas refer to the locals here, which is sound because
// they run before this function returns.
int write_campplus(int argc, char** argv) {
    std::uint64_t seed = 1;
    model_writers::CampplusWriterOptions options;
    const auto apply = [&](const std::string& flag, const std::string& value) {
        if (flag == "--seed") {
            seed = std::stoull(value);
        } else if (flag == "--layout" && (value == "separate" || value == "merged")) {
            options.layout = value == "merged" ? engine::modules::CampplusBatchNormLayout::merged
                                               : engine::modules::CampplusBatchNormLayout::separate;
        } else if (flag == "--embedding") {
            options.embedding_size = std::stoll(value);
        } else if (flag == "--optional-biases") {
            options.optional_biases = value == "1";
        } else {
            // Also reached by --layout with a value other than separate or merged;
            // write_with_flags turns it into the usage text.
            return false;
        }
        return true;
    };
    return write_with_flags(argc, argv, apply,
                            [&] { model_writers::write_campplus_weights(argv[2], options, seed); });
}

// Works like write_campplus, with one list-valued flag. Without --blocks, the blocks 0 and 1 are
// written.
int write_s3_tokenizer(int argc, char** argv) {
    std::uint64_t seed = 1;
    std::int64_t heads = 4;
    std::int64_t head_dim = 16;
    std::vector<std::int64_t> blocks{0, 1};
    const auto apply = [&](const std::string& flag, const std::string& value) {
        if (flag == "--seed") {
            seed = std::stoull(value);
        } else if (flag == "--heads") {
            heads = std::stoll(value);
        } else if (flag == "--head-dim") {
            head_dim = std::stoll(value);
        } else if (flag == "--blocks") {
            // The list given replaces the default 0, 1 and does not add to it.
            blocks.clear();
            std::size_t start = 0;
            // For 0,1,3 the length is 5: start 0 finds the comma at 1 and reads 0, start 2 finds
            // the comma at 3 and reads 1, and start 4 finds none and reads 3 up to the end. start
            // then becomes 6, past the length, and the loop stops.
            while (start <= value.size()) {
                // find returns npos, the largest size_t, when no comma is left; min turns that
                // into the end of the string, so the last number needs no separate step.
                const std::size_t comma = std::min(value.find(',', start), value.size());
                blocks.push_back(std::stoll(value.substr(start, comma - start)));
                start = comma + 1;
            }
        } else {
            return false;
        }
        return true;
    };
    return write_with_flags(argc, argv, apply, [&] {
        model_writers::write_s3_tokenizer_weights(argv[2], model_writers::tiny_s3_tokenizer_config(heads, head_dim),
                                                  blocks, seed);
    });
}

// Takes no seed and exactly two forms: a directory alone, or a directory with --case and a name.
// argv[3] is read only once argc is known to be 5.
int write_dit(int argc, char** argv) {
    if (argc != 3 && !(argc == 5 && std::string(argv[3]) == "--case")) {
        return usage();
    }
    try {
        const std::filesystem::path directory = argv[2];
        // Makes missing parents too, and an existing directory is no error, so a run can add to an
        // earlier one.
        std::filesystem::create_directories(directory);
        for (const model_writers::DitTestCase& test_case : model_writers::dit_test_cases()) {
            // Without --case the first half is false and every case is written. The name has to
            // match in full.
            if (argc == 5 && test_case.name != argv[4]) continue;
            model_writers::write_dit_weights(directory / (test_case.name + ".safetensors"), test_case);
            // The stream is a temporary, so the file is flushed and closed at the end of this
            // statement. Both files share the case name and differ only in extension.
            std::ofstream(directory / (test_case.name + ".json")) << model_writers::dit_test_case_json(test_case) << "\n";
        }
    } catch (const std::exception& error) {
        std::cerr << "write_tiny_model: " << error.what() << "\n";
        return 1;
    }
    return 0;
}

}  // namespace

// Tries the model kinds one after another, each branch returning its own exit code. What no branch
// takes reaches the qwen3_tts check further down, and that kind is parsed here in main itself.
int main(int argc, char** argv) {
    if (argc >= 3 && std::string(argv[1]) == "dit") {
        return write_dit(argc, argv);
    }
    // The count is tested first so that argv[3] and argv[1] are read only when they exist. If the
    // kind is right but the count or the flag is not, the condition fails, and the command ends in
    // the usage text at the qwen3_tts check.
    if ((argc == 3 || (argc == 5 && std::string(argv[3]) == "--seed")) && std::string(argv[1]) == "flashsr") {
        model_writers::FlashSrWriterOptions options;
        // Without --seed the options keep the seed they were constructed with.
        if (argc == 5) options.seed = std::stoull(argv[4]);
        model_writers::write_flashsr_weights(argv[2], options);
        return 0;
    }
    if ((argc == 3 || (argc == 5 && std::string(argv[3]) == "--seed")) && std::string(argv[1]) == "gtcrn") {
        model_writers::GTCRNWriterOptions options;
        if (argc == 5) options.seed = std::stoull(argv[4]);
        model_writers::write_gtcrn_weights(argv[2], options);
        return 0;
    }
    if ((argc == 3 || (argc == 5 && std::string(argv[3]) == "--seed")) && std::string(argv[1]) == "zipenhancer") {
        model_writers::write_zipenhancer_model(argv[2], argc == 5 ? std::stoull(argv[4]) : 1);
        return 0;
    }
    // This kind and the three after it need only a path to be present here; their functions check
    // the remaining arguments themselves.
    if (argc >= 3 && std::string(argv[1]) == "hift") {
        return write_hift(argc, argv);
    }
    if (argc >= 3 && std::string(argv[1]) == "campplus") {
        return write_campplus(argc, argv);
    }
    if (argc >= 3 && std::string(argv[1]) == "s3_tokenizer") {
        return write_s3_tokenizer(argc, argv);
    }
    if (argc >= 3 && std::string(argv[1]) == "s3gen") {
        return write_s3gen(argc, argv);
    }
    // The outer test lets the inner one read argv[3] whenever argc is not 3. Other counts go on to
    // the check below.
    if (argc == 3 || argc == 5) {
        if (std::string(argv[1]) == "qwen3_speech_encoder" && (argc == 3 || std::string(argv[3]) == "--seed")) {
            model_writers::write_qwen3_speech_encoder_weights(argv[2], argc == 5 ? std::stoull(argv[4]) : 1);
            return 0;
        }
    }
    // Catches unknown kinds, a missing path, and the earlier kinds whose arguments did not fit.
    // Past this point argv[2] exists.
    if (argc < 3 || std::string(argv[1]) != "qwen3_tts") {
        return usage();
    }
    // The flags change this one description from left to right, so their order matters wherever a
    // flag replaces more than one field.
    model_writers::Qwen3TTSTinyModel model;
    const std::filesystem::path directory = argv[2];
    // Stays empty unless --gguf is given, and empty means that no conversion is made.
    std::filesystem::path gguf;
    for (int i = 3; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        const std::string value = argv[i + 1];
        if (flag == "--seed") {
            model.seed = std::stoull(value);
        } else if (flag == "--type") {
            model.tts_model_type = value;
        } else if (flag == "--talker-reference") {
            // The talker of the reference fixtures, its seed included; later flags still apply.
            if (value == "1") {
                // Replaces the whole model, so whatever earlier flags set is lost: --seed 7
                // --talker-reference 1 ends with the reference seed, while the reverse order ends
                // with 7. A value of 0 changes nothing.
                model = model_writers::qwen3_talker_reference_model();
            }
        } else if (flag == "--end-token") {
            if (value == "never") {
                model.talker.end_token = model_writers::Qwen3TalkerEndToken::never;
            } else if (value == "first_allowed") {
                model.talker.end_token = model_writers::Qwen3TalkerEndToken::first_allowed;
            } else if (value == "never_sampled") {
                // The last comparison below only keeps unknown words out; random passes it and
                // leaves the field as it stands in the model.
                model.talker.end_token = model_writers::Qwen3TalkerEndToken::never_sampled;
            } else if (value != "random") {
                return usage();
            }
        } else if (flag == "--code-groups") {
            model.talker.num_code_groups = std::stoll(value);
        } else if (flag == "--speaker-encoder") {
            model.speaker_enc_dim = std::stoll(value);
            // Giving a size also asks for the weights, so no second flag is needed to include the
            // speaker encoder.
            model.speaker_encoder_weights = true;
        } else if (flag == "--speech-encoder") {
            // The decoder and the code predictor then take the encoder's codes; later flags still
            // apply, and the writer refuses sizes that cannot take them.
            if (value == "1") {
                // Works on the model as built so far, so settings from earlier flags go in as its
                // input.
                model = model_writers::with_qwen3_speech_encoder(model);
            } else {
                // Only this switch is cleared; sizes set by earlier flags stay as they are.
                model.speech_encoder_weights = false;
            }
        } else if (flag == "--gguf") {
            gguf = value;
        } else {
            return usage();
        }
    }
    // An even count means that the last flag had no value and was passed over by the loop; it is
    // refused before anything is written.
    if (argc % 2 == 0) {
        return usage();
    }
    try {
        // Must come before the conversion, which takes this directory as its source. An exception
        // from either step is reported the same way and gives exit code 1.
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
