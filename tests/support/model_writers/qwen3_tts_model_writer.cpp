/*
 * Writes synthetic Qwen3-TTS model directories, and parts of them, from a Qwen3TTSTinyModel that
 * holds the sizes. write_qwen3_tts_model writes the tokenizer first, because its token count sizes
 * the text embedding and its added ids go into config.json; the configs and weights then take
 * their sizes from the same struct and so agree. The add_ helpers put layers into a
 * TensorFileBuilder, whose values follow the order of calls, so new tensors belong at the end if
 * old values are to stay. Further functions write the speech decoder or encoder alone, convert a
 * directory to GGUF and make a LoRA adapter for a model.
 */
#include "tests/support/model_writers/qwen3_tts_model_writer.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <stdexcept>
#include <unistd.h>

#include "engine/assets/gguf_conversion.h"
#include "engine/codecs/qwen3_speech_tokenizer_encoder.h"
#include "tests/support/model_writers/byte_level_bpe_writer.h"
#include "tests/support/model_writers/tensor_file_builder.h"

namespace model_writers {

namespace {

using engine::io::json::Value;

// Sizes and ids pass through a double, which holds integers exactly up to 2^53.
Value number(double value) {
    return Value::make_number(value);
}

Value integers(const std::vector<std::int64_t>& values) {
    Value::Array array;
    for (std::int64_t value : values) {
        array.push_back(number(static_cast<double>(value)));
    }
    return Value::make_array(std::move(array));
}

// Creates the parent directory first, so a file in speech_tokenizer/ can be written before
// anything else has made that directory.
void write_json(const std::filesystem::path& path, const Value& value) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << engine::io::json::stringify(value);
    // A failed open leaves the stream in a failed state too, so this one test covers both opening
    // and writing.
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

// A sum of fan_in random terms grows with the root of their number, and this factor cancels that
// growth: 64 inputs give 0.125. The fan-in must be positive.
float fan_in_scale(std::int64_t fan_in) {
    return 1.0f / std::sqrt(static_cast<float>(fan_in));
}

// Weight and bias of a convolution, scaled so the signal neither vanishes nor explodes.
void add_conv(TensorFileBuilder& file, const std::string& name, std::int64_t in, std::int64_t out, std::int64_t kernel,
              std::int64_t groups = 1) {
    // Each output sees only in / groups channels, in the shape and in the fan-in alike. A
    // depthwise layer with 32 channels and kernel 7 has shape {32, 1, 7} and a fan-in of 7.
    file.add_random(name + ".weight", {out, in / groups, kernel}, fan_in_scale(in / groups * kernel));
    file.add_random(name + ".bias", {out}, 0.1f);
}

void add_conv_transpose(TensorFileBuilder& file, const std::string& name, std::int64_t in, std::int64_t out,
                        std::int64_t kernel, std::int64_t stride) {
    // Input channels come first here, the reverse of add_conv. Neighbouring kernels overlap kernel
    // / stride times, so 32 channels with kernel 16 and stride 8 give a fan-in of 64.
    file.add_random(name + ".weight", {in, out, kernel}, fan_in_scale(in * kernel / stride));
    file.add_random(name + ".bias", {out}, 0.1f);
}

// The arguments are in and then out, while the stored shape is {out, in}. Without a bias the file
// has no bias tensor at all, rather than one of zeros.
void add_linear(TensorFileBuilder& file, const std::string& name, std::int64_t in, std::int64_t out, bool bias) {
    file.add_random(name + ".weight", {out, in}, fan_in_scale(in));
    if (bias) {
        file.add_random(name + ".bias", {out}, 0.1f);
    }
}

// The prefix must already end in a dot, unlike the names given to add_conv and add_linear.
void add_snake(TensorFileBuilder& file, const std::string& prefix, std::int64_t channels) {
    file.add_random(prefix + "alpha", {channels}, 0.3f);
    file.add_random(prefix + "beta", {channels}, 0.3f);
}

// Takes the full tensor name, with ".weight" where there is one. Values around 1 leave the
// normalised signal at about its size.
void add_norm(TensorFileBuilder& file, const std::string& name, std::int64_t width) {
    file.add_random_between(name, {width}, 0.8f, 1.2f);
}

// A codebook is stored as running sums, and an entry is its embedding_sum row divided by its
// cluster_usage. A usage of at least 0.5 keeps that quotient at most twice the sum.
void add_codebook(TensorFileBuilder& file, const std::string& prefix, std::int64_t rows, std::int64_t width) {
    file.add_random_between(prefix + "cluster_usage", {rows}, 0.5f, 2.0f);
    file.add_random(prefix + "embedding_sum", {rows, width}, 1.0f);
}

// Talker and code-predictor layer: attention with per-head Q/K norms and a gated MLP.
void add_talker_layer(TensorFileBuilder& file, const std::string& prefix, std::int64_t hidden, std::int64_t heads,
                      std::int64_t kv_heads, std::int64_t head_dim, std::int64_t intermediate) {
    add_norm(file, prefix + ".input_layernorm.weight", hidden);
    add_linear(file, prefix + ".self_attn.q_proj", hidden, heads * head_dim, false);
    // Keys and values can have fewer heads than queries: 4 query heads and 2 key/value heads of 16
    // give widths of 64 and 32. heads * head_dim need not equal hidden, since o_proj maps back.
    add_linear(file, prefix + ".self_attn.k_proj", hidden, kv_heads * head_dim, false);
    add_linear(file, prefix + ".self_attn.v_proj", hidden, kv_heads * head_dim, false);
    add_linear(file, prefix + ".self_attn.o_proj", heads * head_dim, hidden, false);
    add_norm(file, prefix + ".self_attn.q_norm.weight", head_dim);
    add_norm(file, prefix + ".self_attn.k_norm.weight", head_dim);
    add_norm(file, prefix + ".post_attention_layernorm.weight", hidden);
    add_linear(file, prefix + ".mlp.gate_proj", hidden, intermediate, false);
    add_linear(file, prefix + ".mlp.up_proj", hidden, intermediate, false);
    add_linear(file, prefix + ".mlp.down_proj", intermediate, hidden, false);
}

// Codec ids of the talker follow the codebook entries.
struct CodecIds {
    // codec_ids fills these by position, so reordering them changes which id each one gets.
    std::int64_t pad, bos, eos, think, nothink, think_bos, think_eos, language, first_speaker;
};

// With 64 codebook entries, pad is 64, bos 65, eos 66, language 71 and the first speaker 72.
// Speakers come last so that their number can vary without moving the other ids.
CodecIds codec_ids(const Qwen3SpeechDecoderSizes& sizes) {
    const std::int64_t base = sizes.codebook_size;
    return {base, base + 1, base + 2, base + 3, base + 4, base + 5, base + 6, base + 7, base + 8};
}

std::int64_t talker_vocab_size(const Qwen3TTSTinyModel& model) {
    // Counts the control ids in use: the eight fixed ones plus one per speaker, so three speakers
    // make 11.
    const std::int64_t controls = codec_ids(model.decoder).first_speaker +
                                  static_cast<std::int64_t>(model.speakers.size()) - model.decoder.codebook_size;
    if (controls > kQwen3TalkerControlBand) {
        throw std::runtime_error("tiny Qwen3 talker: too many speakers for the control band");
    }
    // The whole band is reserved however few ids are used, so adding a speaker changes neither the
    // shape of the codec embedding nor that of the head.
    return model.decoder.codebook_size + kQwen3TalkerControlBand;
}

// A group count of zero or less means one group per decoder quantizer, which keeps the talker and
// the decoder in step.
std::int64_t talker_code_groups(const Qwen3TTSTinyModel& model) {
    return model.talker.num_code_groups > 0 ? model.talker.num_code_groups : model.decoder.num_quantizers;
}

// The sizes and ids here must match the tensors of write_talker_weights, so both take them from
// the same helpers. The text vocabulary size is a parameter because it is known only once the
// tokenizer is written.
Value talker_config_json(const Qwen3TTSTinyModel& model, std::int64_t text_vocab_size) {
    const Qwen3TalkerSizes& t = model.talker;
    const CodecIds ids = codec_ids(model.decoder);
    // The predictor's vocabulary is the bare codebook: control ids exist only in the talker's own
    // vocabulary.
    Value::Object predictor{
        {"hidden_size", number(t.code_predictor_hidden_size)},
        {"intermediate_size", number(t.code_predictor_intermediate_size)},
        {"num_hidden_layers", number(t.code_predictor_layers)},
        {"num_attention_heads", number(t.code_predictor_attention_heads)},
        {"num_key_value_heads", number(t.code_predictor_key_value_heads)},
        {"head_dim", number(t.code_predictor_head_dim)},
        {"vocab_size", number(model.decoder.codebook_size)},
        {"rms_norm_eps", number(1e-6)},
        {"rope_theta", number(1000000.0)},
    };
    Value::Object speakers;
    Value::Object dialects;
    // Speakers get consecutive ids in list order. With 64 codebook entries the second speaker is
    // 73, still inside the band that talker_vocab_size checks.
    for (std::size_t i = 0; i < model.speakers.size(); ++i) {
        speakers.emplace(model.speakers[i],
                         number(static_cast<double>(ids.first_speaker + static_cast<std::int64_t>(i))));
        dialects.emplace(model.speakers[i], Value::make_bool(false));
    }
    Value::Object languages{{"english", number(static_cast<double>(ids.language))}};
    Value::Object talker{
        {"max_position_embeddings", number(4096)},
        {"hidden_size", number(t.hidden_size)},
        {"text_hidden_size", number(t.text_hidden_size)},
        {"text_vocab_size", number(static_cast<double>(text_vocab_size))},
        {"intermediate_size", number(t.intermediate_size)},
        {"num_hidden_layers", number(t.num_hidden_layers)},
        {"num_attention_heads", number(t.num_attention_heads)},
        {"num_key_value_heads", number(t.num_key_value_heads)},
        {"head_dim", number(t.head_dim)},
        {"num_code_groups", number(static_cast<double>(talker_code_groups(model)))},
        {"vocab_size", number(static_cast<double>(talker_vocab_size(model)))},
        {"codec_bos_id", number(ids.bos)},
        {"codec_eos_token_id", number(ids.eos)},
        {"codec_think_id", number(ids.think)},
        {"codec_nothink_id", number(ids.nothink)},
        {"codec_pad_id", number(ids.pad)},
        {"codec_think_bos_id", number(ids.think_bos)},
        {"codec_think_eos_id", number(ids.think_eos)},
        {"codec_language_id", Value::make_object(std::move(languages))},
        {"spk_id", Value::make_object(std::move(speakers))},
        {"spk_is_dialect", Value::make_object(std::move(dialects))},
        {"rms_norm_eps", number(1e-6)},
        {"rope_theta", number(1000000.0)},
        {"code_predictor_config", Value::make_object(std::move(predictor))},
    };
    return Value::make_object(std::move(talker));
}

// Unless set, the speaker embedding is as wide as the talker's hidden state.
std::int64_t speaker_enc_dim(const Qwen3TTSTinyModel& model) {
    return model.speaker_enc_dim > 0 ? model.speaker_enc_dim : model.talker.hidden_size;
}

// The ECAPA-TDNN speaker encoder: its sizes are those of the real network, whatever the talker's.
void add_speaker_encoder(TensorFileBuilder& file, std::int64_t enc_dim) {
    const std::string prefix = "speaker_encoder.";
    add_conv(file, prefix + "blocks.0.conv", 128, 512, 5);
    for (int b = 1; b <= 3; ++b) {
        const std::string block = prefix + "blocks." + std::to_string(b);
        add_conv(file, block + ".tdnn1.conv", 512, 512, 1);
        // Res2Net splits the 512 channels into 8 groups of 64 and passes the first through
        // unchanged, so only 7 groups have a convolution.
        for (int i = 0; i < 7; ++i) {
            add_conv(file, block + ".res2net_block.blocks." + std::to_string(i) + ".conv", 64, 64, 3);
        }
        add_conv(file, block + ".tdnn2.conv", 512, 512, 1);
        add_conv(file, block + ".se_block.conv1", 512, 128, 1);
        add_conv(file, block + ".se_block.conv2", 128, 512, 1);
    }
    // The input is the outputs of the three blocks side by side, 3 * 512 = 1536.
    add_conv(file, prefix + "mfa.conv", 1536, 1536, 1);
    // Attention sees the 1536 features together with their mean and standard deviation over time,
    // so 3 * 1536 = 4608 channels. The pooled mean and deviation then give fc its 3072 inputs.
    add_conv(file, prefix + "asp.tdnn.conv", 4608, 128, 1);
    add_conv(file, prefix + "asp.conv", 128, 1536, 1);
    add_conv(file, prefix + "fc", 3072, enc_dim, 1);
}

// Builds a codec head whose rows decide whether the end token can win, whatever the rest of the
// random network computes. A logit is the product of a row and the hidden state, so a row of zeros
// always scores 0. Control ids other than eos keep their random rows.
std::vector<float> forcing_codec_head(const Qwen3TTSTinyModel& model, SeededValues& values) {
    const std::int64_t width = model.talker.hidden_size;
    const std::int64_t vocab = talker_vocab_size(model);
    const std::int64_t codebook = model.decoder.codebook_size;
    const std::int64_t eos = codec_ids(model.decoder).eos;
    // The whole head is drawn before rows are overwritten, so the three forced modes use up the
    // same values and the tensors added later do not depend on the mode.
    std::vector<float> head = values.uniform(vocab * width, fan_in_scale(width));
    // Gives the start of a row, and row(id + 1) is therefore its end. The row after eos exists
    // because the control band goes on past it.
    const auto row = [&](std::int64_t id) { return head.begin() + id * width; };
    if (model.talker.end_token == Qwen3TalkerEndToken::never) {
        // Row 1 is the negative of row 0, row 3 of row 2, and so on. One logit of each pair is
        // thus at least 0, and the zero row of eos can at best tie with the highest code.
        for (std::int64_t id = 1; id < codebook; id += 2) {
            std::transform(row(id - 1), row(id), row(id), [](float v) { return -v; });
        }
        std::fill(row(eos), row(eos + 1), 0.0f);
    } else if (model.talker.end_token == Qwen3TalkerEndToken::never_sampled) {
        // The codes ignore hidden component 0, while eos reads nothing else and with weight -8.
        // The large bias that write_talker_weights puts on that component then pushes eos far
        // below the codes, so that sampling does not pick it either.
        for (std::int64_t id = 0; id < codebook; ++id) *row(id) = 0.0f;
        std::fill(row(eos), row(eos + 1), 0.0f);
        *row(eos) = -8.0f;
    } else {
        // Each code scores minus component 0 and eos plus component 0. While that component is
        // positive, eos wins as soon as it may be chosen, and the codes tie among themselves until
        // then.
        for (std::int64_t id = 0; id < codebook; ++id) {
            std::fill(row(id), row(id + 1), 0.0f);
            *row(id) = -1.0f;
        }
        std::fill(row(eos), row(eos + 1), 0.0f);
        *row(eos) = 1.0f;
    }
    return head;
}

void write_talker_weights(const std::filesystem::path& path, const Qwen3TTSTinyModel& model,
                          std::int64_t text_vocab_size) {
    const Qwen3TalkerSizes& t = model.talker;
    TensorFileBuilder file(qwen3_talker_seed(model.seed));
    const std::int64_t vocab = talker_vocab_size(model);
    // Has a row for each control id as well as each code, since the talker is fed both. The text
    // embedding has its own width and reaches the talker's through text_projection.
    file.add_random("talker.model.codec_embedding.weight", {vocab, t.hidden_size}, 0.5f);
    file.add_random("talker.model.text_embedding.weight", {text_vocab_size, t.text_hidden_size}, 0.5f);
    add_linear(file, "talker.text_projection.linear_fc1", t.text_hidden_size, t.text_hidden_size, true);
    file.add_random("talker.text_projection.linear_fc2.weight", {t.hidden_size, t.text_hidden_size},
                    fan_in_scale(t.text_hidden_size));
    // Drawn separately instead of through add_linear, because one element may have to be replaced
    // before the tensor is stored.
    std::vector<float> fc2_bias = file.values().uniform(t.hidden_size, 0.1f);
    // These two modes need a large positive first component in the projected text, which is what
    // forcing_codec_head's rows react to. Changing this value or its index without changing those
    // rows breaks the forced ending.
    if (t.end_token == Qwen3TalkerEndToken::first_allowed || t.end_token == Qwen3TalkerEndToken::never_sampled) {
        fc2_bias[0] = 50.0f;
    }
    file.add("talker.text_projection.linear_fc2.bias", {t.hidden_size}, fc2_bias);
    for (std::int64_t i = 0; i < t.num_hidden_layers; ++i) {
        add_talker_layer(file, "talker.model.layers." + std::to_string(i), t.hidden_size, t.num_attention_heads,
                         t.num_key_value_heads, t.head_dim, t.intermediate_size);
    }
    add_norm(file, "talker.model.norm.weight", t.hidden_size);
    // The random mode takes an ordinary head, so there the end token competes with the codes by
    // chance.
    if (t.end_token != Qwen3TalkerEndToken::random) {
        file.add("talker.codec_head.weight", {vocab, t.hidden_size}, forcing_codec_head(model, file.values()));
    } else {
        add_linear(file, "talker.codec_head", t.hidden_size, vocab, false);
    }
    // The talker's own head gives the first code group, so the predictor needs one embedding and
    // one head fewer than there are groups: 4 groups give indices 0 to 2. The embeddings have the
    // talker's width, not the predictor's.
    for (std::int64_t i = 0; i + 1 < talker_code_groups(model); ++i) {
        file.add_random("talker.code_predictor.model.codec_embedding." + std::to_string(i) + ".weight",
                        {model.decoder.codebook_size, t.hidden_size}, 0.5f);
        add_linear(file, "talker.code_predictor.lm_head." + std::to_string(i), t.code_predictor_hidden_size,
                   model.decoder.codebook_size, false);
    }
    for (std::int64_t i = 0; i < t.code_predictor_layers; ++i) {
        add_talker_layer(file, "talker.code_predictor.model.layers." + std::to_string(i), t.code_predictor_hidden_size,
                         t.code_predictor_attention_heads, t.code_predictor_key_value_heads, t.code_predictor_head_dim,
                         t.code_predictor_intermediate_size);
    }
    add_norm(file, "talker.code_predictor.model.norm.weight", t.code_predictor_hidden_size);
    // The projection exists only when the widths differ. With 64 and 32 it is written; with 1024
    // on both sides it is absent.
    if (t.code_predictor_hidden_size != t.hidden_size) {
        add_linear(file, "talker.code_predictor.small_to_mtp_projection", t.hidden_size, t.code_predictor_hidden_size,
                   true);
    }
    // Comes after the talker tensors, so turning the speaker encoder on leaves their values as
    // they were.
    if (model.speaker_encoder_weights) {
        add_speaker_encoder(file, speaker_enc_dim(model));
    }
    // Names are removed once everything has been drawn, so the remaining tensors are identical to
    // those of the complete file.
    for (const std::string& name : model.omitted_talker_tensors) {
        file.remove(name);
    }
    file.write(path);
}

}  // namespace

// The text and predictor widths of 32 both differ from the hidden width of 64, so the file has a
// non-square text projection and a small_to_mtp_projection. A code_groups of 0 takes the number
// from the decoder sizes, which stay at their defaults.
Qwen3TTSTinyModel qwen3_talker_reference_model(std::int64_t code_groups) {
    Qwen3TTSTinyModel model;
    model.seed = 7;
    Qwen3TalkerSizes& t = model.talker;
    t.hidden_size = 64;
    t.text_hidden_size = 32;
    t.intermediate_size = 96;
    t.num_hidden_layers = 2;
    t.num_attention_heads = 4;
    t.num_key_value_heads = 2;
    t.head_dim = 16;
    t.code_predictor_hidden_size = 32;
    t.code_predictor_intermediate_size = 64;
    t.code_predictor_layers = 2;
    t.code_predictor_attention_heads = 2;
    t.code_predictor_key_value_heads = 1;
    t.code_predictor_head_dim = 16;
    t.num_code_groups = code_groups;
    return model;
}

// The rates multiply to 8 * 5 * 4 * 3 * 2 * 2 = 1920 samples per frame. Each of the four
// upsample_rates halves decoder_dim, 32 to 16, 8, 4 and 2, so a smaller width must still survive
// four halvings.
Qwen3SpeechDecoderSizes tiny_qwen3_speech_decoder_sizes() {
    Qwen3SpeechDecoderSizes s;
    s.codebook_size = 64;
    s.codebook_dim = 16;
    s.latent_dim = 32;
    s.hidden_size = 32;
    s.intermediate_size = 64;
    s.decoder_dim = 32;
    s.num_attention_heads = 2;
    s.num_key_value_heads = 1;
    s.num_hidden_layers = 2;
    s.num_quantizers = 4;
    s.num_semantic_quantizers = 1;
    s.sliding_window = 4;
    s.head_dim = 16;
    s.upsample_rates = {8, 5, 4, 3};
    s.upsampling_ratios = {2, 2};
    return s;
}

// The semantic codebook is declared as large as the others because add_speech_decoder gives both
// groups the same number of rows.
Value qwen3_speech_decoder_config_json(const Qwen3SpeechDecoderSizes& s) {
    Value::Object decoder{
        {"codebook_size", number(s.codebook_size)},
        {"semantic_codebook_size", number(s.codebook_size)},
        {"codebook_dim", number(s.codebook_dim)},
        {"latent_dim", number(s.latent_dim)},
        {"hidden_size", number(s.hidden_size)},
        {"intermediate_size", number(s.intermediate_size)},
        {"decoder_dim", number(s.decoder_dim)},
        {"num_attention_heads", number(s.num_attention_heads)},
        {"num_key_value_heads", number(s.num_key_value_heads)},
        {"num_hidden_layers", number(s.num_hidden_layers)},
        {"num_quantizers", number(s.num_quantizers)},
        {"num_semantic_quantizers", number(s.num_semantic_quantizers)},
        {"sliding_window", number(s.sliding_window)},
        {"head_dim", number(s.head_dim)},
        {"rope_theta", number(s.rope_theta)},
        {"rms_norm_eps", number(s.rms_norm_eps)},
        {"upsample_rates", integers(s.upsample_rates)},
        {"upsampling_ratios", integers(s.upsampling_ratios)},
    };
    return Value::make_object(std::move(decoder));
}

// Wraps the decoder sizes in the document that goes beside the speech tokenizer's weights. Only
// the decoder's part varies with the argument.
Value qwen3_speech_tokenizer_config_json(const Qwen3SpeechDecoderSizes& sizes) {
    Value::Object document{
        {"model_type", Value::make_string("qwen3_tts_tokenizer_12hz")},
        {"input_sample_rate", number(24000)},
        {"output_sample_rate", number(24000)},
        {"decoder_config", qwen3_speech_decoder_config_json(sizes)},
    };
    return Value::make_object(std::move(document));
}

namespace {

void add_speech_decoder(TensorFileBuilder& file, const Qwen3SpeechDecoderSizes& s) {
    // Codewords have half of codebook_dim, so 16 gives vectors of 8, and each group's output_proj
    // widens them to hidden_size.
    const std::int64_t c1 = s.codebook_dim / 2;
    for (std::int64_t i = 0; i < s.num_semantic_quantizers; ++i) {
        add_codebook(file, "decoder.quantizer.rvq_first.vq.layers." + std::to_string(i) + "._codebook.",
                     s.codebook_size, c1);
    }
    // Numbering starts again at 0 in the second group: 4 quantizers with 1 semantic give rvq_first
    // layer 0 and rvq_rest layers 0 to 2.
    for (std::int64_t i = 0; i < s.num_quantizers - s.num_semantic_quantizers; ++i) {
        add_codebook(file, "decoder.quantizer.rvq_rest.vq.layers." + std::to_string(i) + "._codebook.", s.codebook_size,
                     c1);
    }
    // Added directly because this kernel of size 1 has no bias, which add_conv would write as
    // well.
    for (const char* group : {"rvq_first", "rvq_rest"}) {
        file.add_random(std::string("decoder.quantizer.") + group + ".output_proj.weight", {s.hidden_size, c1, 1},
                        fan_in_scale(c1));
    }
    add_conv(file, "decoder.pre_conv.conv", s.hidden_size, s.latent_dim, 3);
    add_linear(file, "decoder.pre_transformer.input_proj", s.latent_dim, s.hidden_size, true);
    for (std::int64_t j = 0; j < s.num_hidden_layers; ++j) {
        const std::string prefix = "decoder.pre_transformer.layers." + std::to_string(j);
        add_norm(file, prefix + ".input_layernorm.weight", s.hidden_size);
        add_norm(file, prefix + ".post_attention_layernorm.weight", s.hidden_size);
        add_linear(file, prefix + ".self_attn.q_proj", s.hidden_size, s.num_attention_heads * s.head_dim, false);
        add_linear(file, prefix + ".self_attn.k_proj", s.hidden_size, s.num_key_value_heads * s.head_dim, false);
        add_linear(file, prefix + ".self_attn.v_proj", s.hidden_size, s.num_key_value_heads * s.head_dim, false);
        add_linear(file, prefix + ".self_attn.o_proj", s.num_attention_heads * s.head_dim, s.hidden_size, false);
        add_linear(file, prefix + ".mlp.gate_proj", s.hidden_size, s.intermediate_size, false);
        add_linear(file, prefix + ".mlp.up_proj", s.hidden_size, s.intermediate_size, false);
        add_linear(file, prefix + ".mlp.down_proj", s.intermediate_size, s.hidden_size, false);
        // Small scales damp the attention and MLP branches, so the random layers only nudge the
        // signal that passes around them.
        file.add_random_between(prefix + ".self_attn_layer_scale.scale", {s.hidden_size}, 0.05f, 0.2f);
        file.add_random_between(prefix + ".mlp_layer_scale.scale", {s.hidden_size}, 0.05f, 0.2f);
    }
    add_norm(file, "decoder.pre_transformer.norm.weight", s.hidden_size);
    add_linear(file, "decoder.pre_transformer.output_proj", s.hidden_size, s.latent_dim, true);
    for (std::size_t j = 0; j < s.upsampling_ratios.size(); ++j) {
        const std::int64_t r = s.upsampling_ratios[j];
        const std::string prefix = "decoder.upsample." + std::to_string(j);
        // Kernel and stride are equal, so the copies do not overlap and the fan-in is just
        // latent_dim.
        add_conv_transpose(file, prefix + ".0.conv", s.latent_dim, s.latent_dim, r, r);
        // One group per channel makes this a depthwise kernel. The two linear layers below mix the
        // channels, going through four times the width and back.
        add_conv(file, prefix + ".1.dwconv.conv", s.latent_dim, s.latent_dim, 7, s.latent_dim);
        add_norm(file, prefix + ".1.norm.weight", s.latent_dim);
        file.add_random(prefix + ".1.norm.bias", {s.latent_dim}, 0.1f);
        add_linear(file, prefix + ".1.pwconv1", s.latent_dim, 4 * s.latent_dim, true);
        add_linear(file, prefix + ".1.pwconv2", 4 * s.latent_dim, s.latent_dim, true);
        file.add_random_between(prefix + ".1.gamma", {s.latent_dim}, 0.05f, 0.2f);
    }
    add_conv(file, "decoder.decoder.0.conv", s.latent_dim, s.decoder_dim, 7);
    // Tracks the width through the blocks; each block must read what the one before it put out.
    std::int64_t channels = s.decoder_dim;
    for (std::size_t i = 0; i < s.upsample_rates.size(); ++i) {
        const std::int64_t u = s.upsample_rates[i];
        const std::string prefix = "decoder.decoder." + std::to_string(i + 1) + ".block";
        add_snake(file, prefix + ".0.", channels);
        // Doubles as the halving step: the first activation still has the full width, and
        // everything after this layer has half of it.
        add_conv_transpose(file, prefix + ".1.conv", channels, channels / 2, 2 * u, u);
        for (int k = 0; k < 3; ++k) {
            // Positions 0 and 1 of the block are the activation and the upsampler, so the three
            // residual units are numbered 2 to 4.
            const std::string unit = prefix + "." + std::to_string(k + 2);
            add_snake(file, unit + ".act1.", channels / 2);
            add_conv(file, unit + ".conv1.conv", channels / 2, channels / 2, 7);
            add_snake(file, unit + ".act2.", channels / 2);
            add_conv(file, unit + ".conv2.conv", channels / 2, channels / 2, 1);
        }
        channels /= 2;
    }
    // The fixed positions 5 and 6 follow blocks 1 to 4, so upsample_rates must have exactly four
    // entries for the names to line up.
    add_snake(file, "decoder.decoder.5.", channels);
    add_conv(file, "decoder.decoder.6.conv", channels, 1, 7);
}

}  // namespace

// Given the same sizes and the seed from qwen3_speech_decoder_seed, the tensors equal the decoder
// part written by write_qwen3_tts_model, since that adds the decoder first.
void write_qwen3_speech_decoder_weights(const std::filesystem::path& path, const Qwen3SpeechDecoderSizes& s,
                                        std::uint64_t seed) {
    TensorFileBuilder file(seed);
    add_speech_decoder(file, s);
    file.write(path);
}

namespace {

// Takes no sizes: the encoder has one fixed geometry, and a model that includes it must adapt its
// code groups and codebook to it.
void add_speech_encoder(TensorFileBuilder& file) {
    const std::string layers = "encoder.encoder.layers.";
    struct Stage {
        std::int64_t in, out, kernel;
    };
    // The strided convolution after each residual block.
    const std::vector<Stage> stages{{64, 128, 8}, {128, 256, 10}, {256, 512, 12}, {512, 1024, 16}};
    add_conv(file, layers + "0.conv", 1, 64, 7);
    for (std::size_t b = 0; b < stages.size(); ++b) {
        // Each stage takes three positions, the residual block at 3b + 1 and the strided
        // convolution at 3b + 3. The last stage thus uses 10 and 12, and position 14 closes the
        // stack.
        const std::string block = layers + std::to_string(3 * b + 1) + ".block.";
        const std::int64_t c = stages[b].in;
        // The residual block narrows to half the channels and widens again, so its output can be
        // added to its input.
        add_conv(file, block + "1.conv", c, c / 2, 3);
        add_conv(file, block + "3.conv", c / 2, c, 1);
        add_conv(file, layers + std::to_string(3 * b + 3) + ".conv", c, stages[b].out, stages[b].kernel);
    }
    add_conv(file, layers + "14.conv", 1024, 512, 3);
    for (int i = 0; i < 8; ++i) {
        const std::string layer = "encoder.encoder_transformer.layers." + std::to_string(i);
        for (const char* name : {".self_attn.q_proj", ".self_attn.k_proj", ".self_attn.v_proj", ".self_attn.o_proj"}) {
            add_linear(file, layer + name, 512, 512, false);
        }
        add_linear(file, layer + ".mlp.fc1", 512, 2048, false);
        add_linear(file, layer + ".mlp.fc2", 2048, 512, false);
        // These norms have a bias, unlike those of the talker, so add_norm alone would not be
        // enough.
        for (const char* norm : {".input_layernorm", ".post_attention_layernorm"}) {
            file.add_random_between(layer + norm + ".weight", {512}, 0.8f, 1.2f);
            file.add_random(layer + norm + ".bias", {512}, 0.1f);
        }
        file.add_random_between(layer + ".self_attn_layer_scale.scale", {512}, 0.05f, 0.2f);
        file.add_random_between(layer + ".mlp_layer_scale.scale", {512}, 0.05f, 0.2f);
    }
    const float downsample_scale = fan_in_scale(512 * 4);
    // No bias is written for this convolution, nor for the two input projections below.
    file.add_random("encoder.downsample.conv.weight", {512, 512, 4}, downsample_scale);
    const std::string semantic = "encoder.quantizer.semantic_residual_vector_quantizer.";
    const std::string acoustic = "encoder.quantizer.acoustic_residual_vector_quantizer.";
    file.add_random(semantic + "input_proj.weight", {256, 512, 1}, fan_in_scale(512));
    file.add_random(acoustic + "input_proj.weight", {256, 512, 1}, fan_in_scale(512));
    // Written out instead of using add_codebook because the tensor is called embed_sum here and
    // two usage values have to be replaced.
    const auto codebook = [&](const std::string& prefix) {
        std::vector<float> usage = file.values().uniform_between(2048, 0.5f, 2.0f);
        // Unused codewords: the usage floor keeps their division finite.
        usage[3] = 0.0f;
        // Entry 3 has a usage of exactly zero and entry 5 a tiny positive one, so a test for zero
        // alone would catch only the first.
        usage[5] = 1e-7f;
        file.add(prefix + "cluster_usage", {2048}, usage);
        file.add_random(prefix + "embed_sum", {2048, 256}, 0.5f);
    };
    codebook(semantic + "layers.0.codebook.");
    // With the semantic one this makes 32 codebooks of 2048 entries.
    for (int j = 0; j < 31; ++j) {
        codebook(acoustic + "layers." + std::to_string(j) + ".codebook.");
    }
}

}  // namespace

void write_qwen3_speech_encoder_weights(const std::filesystem::path& path, std::uint64_t seed) {
    TensorFileBuilder file(seed);
    add_speech_encoder(file);
    file.write(path);
}

// Returns the path of an encoder file for this seed and writes it only if it does not exist yet.
// The name carries nothing but the seed, and a file that is found is returned without a look at
// its contents.
std::filesystem::path cached_qwen3_speech_encoder_weights(const std::filesystem::path& directory,
                                                          std::uint64_t seed) {
    const std::filesystem::path path =
        directory / ("qwen3_speech_encoder_seed" + std::to_string(seed) + ".safetensors");
    if (!std::filesystem::exists(path)) {
        // Written under a name of this process and renamed, so a reader never sees half a file.
        std::filesystem::create_directories(directory);
        // The partial file sits in the same directory, so the rename stays within one file system.
        // Processes that start together each write their own partial, and the last rename replaces
        // a file made from the same seed.
        const std::filesystem::path partial = path.string() + "." + std::to_string(::getpid()) + ".partial";
        write_qwen3_speech_encoder_weights(partial, seed);
        std::filesystem::rename(partial, path);
    }
    return path;
}

// Adjusts the model to what write_qwen3_tts_model demands when the encoder is included. Zero code
// groups make the talker follow the new quantizer count, and a codebook that is already larger
// keeps its size.
Qwen3TTSTinyModel with_qwen3_speech_encoder(Qwen3TTSTinyModel model) {
    model.speech_encoder_weights = true;
    model.talker.num_code_groups = 0;
    model.decoder.num_quantizers = engine::codecs::qwen3_speech_encoder_codebooks;
    model.decoder.codebook_size =
        std::max(model.decoder.codebook_size, engine::codecs::qwen3_speech_encoder_codebook_size);
    return model;
}

void write_qwen3_tts_model(const std::filesystem::path& directory, const Qwen3TTSTinyModel& model) {
    // Checked before anything is written, so a model that does not fit leaves no half-filled
    // directory. The encoder's codes must all be valid ids for the talker, hence the lower bound
    // on the codebook.
    if (model.speech_encoder_weights &&
        (talker_code_groups(model) != engine::codecs::qwen3_speech_encoder_codebooks ||
         model.decoder.codebook_size < engine::codecs::qwen3_speech_encoder_codebook_size)) {
        throw std::invalid_argument("a Qwen3-TTS model with the speech encoder needs " +
                                    std::to_string(engine::codecs::qwen3_speech_encoder_codebooks) +
                                    " code groups of at least " +
                                    std::to_string(engine::codecs::qwen3_speech_encoder_codebook_size) + " entries");
    }
    // The order of the added tokens matters: config.json below takes its bos, eos and pad ids from
    // positions 2, 3 and 4 of this list.
    const ByteLevelBpe bpe{{"assistant", "user"},
                           {"<|im_start|>", "<|im_end|>", "<tts_text_bos>", "<tts_text_eod>", "<tts_pad>"}};
    const ByteLevelBpeFiles tokens = write_byte_level_bpe(directory, bpe);
    const std::vector<std::int64_t>& added = tokens.added_token_ids;

    // The end and padding tokens share one string, so both have the same id.
    Value tokenizer_config = engine::io::json::parse(
        "{\"tokenizer_class\": \"Qwen2Tokenizer\", \"added_tokens_decoder\": " +
        added_tokens_decoder_json(bpe, tokens) + ", \"eos_token\": \"<|im_end|>\", \"pad_token\": \"<|im_end|>\"}");
    write_json(directory / "tokenizer_config.json", tokenizer_config);

    Value::Object config{
        {"tts_model_type", Value::make_string(model.tts_model_type)},
        {"tts_model_size", Value::make_string("tiny")},
        {"tokenizer_type", Value::make_string("qwen3_tts_tokenizer_12hz")},
        {"talker_config", talker_config_json(model, tokens.total_size)},
        {"tts_bos_token_id", number(static_cast<double>(added[2]))},
        {"tts_eos_token_id", number(static_cast<double>(added[3]))},
        {"tts_pad_token_id", number(static_cast<double>(added[4]))},
    };
    // Only this model type has the speaker encoder described in its config. The weights depend on
    // a separate flag, so a test can have one without the other.
    if (model.tts_model_type == "base") {
        config.emplace("speaker_encoder_config", Value::make_object({{"enc_dim", number(speaker_enc_dim(model))},
                                                                     {"sample_rate", number(24000)}}));
    }
    write_json(directory / "config.json", Value::make_object(std::move(config)));
    write_json(directory / "generation_config.json", Value::make_object({{"max_new_tokens", number(512)}}));
    write_json(directory / "speech_tokenizer" / "config.json", qwen3_speech_tokenizer_config_json(model.decoder));
    // Gets the same total_size as talker_config_json, which keeps the text embedding's row count
    // equal to the configured vocabulary.
    write_talker_weights(directory / "model.safetensors", model, tokens.total_size);
    // Uses its own seed, so changes to the talker do not touch these weights. The encoder comes
    // after the decoder for the same reason.
    TensorFileBuilder speech_tokenizer(qwen3_speech_decoder_seed(model.seed));
    add_speech_decoder(speech_tokenizer, model.decoder);
    if (model.speech_encoder_weights) add_speech_encoder(speech_tokenizer);
    speech_tokenizer.write(directory / "speech_tokenizer" / "model.safetensors");
}

// A model of realistic size: 28 talker layers of width 1024 and 16 code groups. The never mode
// keeps greedy generation from ending early, so its length comes from the token limit and not from
// random weights. The code groups and the decoder's quantizers are both set to 16 and have to stay
// equal.
Qwen3TTSTinyModel qwen3_tts_representative_model() {
    Qwen3TTSTinyModel model;
    model.seed = 5;
    model.tts_model_type = "custom_voice";
    Qwen3SpeechDecoderSizes& d = model.decoder;
    d.codebook_size = 2048;
    d.codebook_dim = 512;
    d.latent_dim = 1024;
    d.num_quantizers = 16;
    d.hidden_size = 512;
    d.intermediate_size = 1024;
    d.num_hidden_layers = 8;
    d.num_attention_heads = 8;
    d.num_key_value_heads = 8;
    d.head_dim = 64;
    d.sliding_window = 72;
    d.decoder_dim = 1536;
    d.upsample_rates = {8, 5, 4, 3};
    d.upsampling_ratios = {2, 2};
    Qwen3TalkerSizes& t = model.talker;
    t.hidden_size = 1024;
    t.text_hidden_size = 2048;
    t.intermediate_size = 3072;
    t.num_hidden_layers = 28;
    t.num_attention_heads = 16;
    t.num_key_value_heads = 8;
    t.head_dim = 128;
    t.code_predictor_hidden_size = 1024;
    t.code_predictor_intermediate_size = 3072;
    t.code_predictor_layers = 5;
    t.code_predictor_attention_heads = 16;
    t.code_predictor_key_value_heads = 8;
    t.code_predictor_head_dim = 128;
    t.num_code_groups = 16;
    t.end_token = Qwen3TalkerEndToken::never;
    return model;
}

// Returns true only when this call wrote the model. The presence of model.safetensors alone
// decides, so a directory holding another model is left as it is.
bool write_qwen3_tts_representative_model_once(const std::filesystem::path& directory) {
    if (std::filesystem::exists(directory / "model.safetensors")) return false;
    write_qwen3_tts_model(directory, qwen3_tts_representative_model());
    return true;
}

// Packs both weight files into one GGUF, each under its own label. The directory must already hold
// the layout that write_qwen3_tts_model produces, as the two paths are built from it.
void convert_qwen3_tts_model_to_gguf(const std::filesystem::path& directory, const std::filesystem::path& gguf,
                                     engine::assets::TensorStorageType weight_type) {
    const std::vector<engine::assets::TensorSourceInput> inputs{
        {directory / "model.safetensors", "model_weights"},
        {directory / "speech_tokenizer" / "model.safetensors", "speech_tokenizer_weights"},
    };
    engine::assets::convert_tensor_sources_to_gguf(inputs, gguf, weight_type, true, true,
                                                   directory, {}, std::nullopt, {});
}

void write_qwen3_tts_lora(const std::filesystem::path& adapter_directory, const std::filesystem::path& model_directory,
                          const Qwen3LoraAdapter& adapter) {
    std::filesystem::create_directories(adapter_directory);
    TensorFileBuilder file(adapter.seed);
    std::vector<Value> target_names;
    for (const Qwen3LoraTarget& target : adapter.targets) {
        const std::string prefix = "base_model.model." + target.name;
        // The product of B and A has the shape {out, in} of the base weight, with the rank as the
        // inner dimension. Both are random: a B of zeros, the usual start of training, would leave
        // the model's output unchanged.
        file.add_random(prefix + ".lora_A.weight", {adapter.rank, target.in}, 0.5f);
        file.add_random(prefix + ".lora_B.weight", {target.out, adapter.rank}, 0.5f);
        target_names.push_back(Value::make_string(target.name));
    }
    file.write(adapter_directory / "adapter_model.safetensors");
    // LoRA scales the product by lora_alpha / r, so the rank recorded here must be the one used
    // for the shapes above.
    write_json(adapter_directory / "adapter_config.json",
               Value::make_object({{"peft_type", Value::make_string("LORA")},
                                   {"r", number(static_cast<double>(adapter.rank))},
                                   {"lora_alpha", number(adapter.alpha)},
                                   {"target_modules", Value::make_array(std::move(target_names))}}));
    // Without a trained voice the adapter is complete with its weights and config.
    if (!adapter.voice) return;

    const Qwen3TrainedVoice& voice = *adapter.voice;
    // Starts from the base model's config, which must already be written, so whatever is not
    // replaced below stays equal to it.
    Value::Object config = engine::io::json::parse_file(model_directory / "config.json").as_object();
    Value::Object talker = config.at("talker_config").as_object();
    // Replaces the base model's speakers instead of adding to them, so the result lists only this
    // voice and its extras.
    Value::Object speakers{{voice.speaker, number(static_cast<double>(voice.speaker_id))}};
    Value::Object dialects{{voice.speaker, Value::make_bool(false)}};
    // Extra speakers get a numbered name but share the voice's id: two extras add the endings _0
    // and _1.
    for (std::int64_t i = 0; i < voice.extra_speakers; ++i) {
        const std::string name = voice.speaker + "_" + std::to_string(i);
        speakers.emplace(name, number(static_cast<double>(voice.speaker_id)));
        dialects.emplace(name, Value::make_bool(false));
    }
    talker["spk_id"] = Value::make_object(std::move(speakers));
    talker["spk_is_dialect"] = Value::make_object(std::move(dialects));
    // Has to be read before the next line moves talker away. It gives the embedding the base
    // talker's hidden width.
    const std::int64_t width = static_cast<std::int64_t>(talker.at("hidden_size").as_number());
    config["talker_config"] = Value::make_object(std::move(talker));
    config["tts_model_type"] = Value::make_string(voice.tts_model_type);
    write_json(adapter_directory / "tts_config.json", Value::make_object(std::move(config)));

    // A seed of its own keeps the embedding independent of how many adapter targets were drawn
    // before it.
    TensorFileBuilder embedding(adapter.seed + 1);
    embedding.add_random("speaker_embedding", {width}, 1.0f);
    embedding.write(adapter_directory / "speaker_embedding.safetensors");
}

}  // namespace model_writers
