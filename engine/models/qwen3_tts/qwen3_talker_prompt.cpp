/*
 * Turns a request's token ids, speaker and reference codes into the rows of floats the talker
 * takes as input. Text ids are looked up in the text table and projected to the talker's width,
 * while codec ids come from tables that already have that width. Most of the prompt is then the
 * element-wise sum of a text-side row and a codec-side row. build_prompt_state chooses the layout
 * by model type and clone mode, and hands back the prompt, the text still to be fed during
 * generation and a padding row. The projection graph is built on the first call and reused, with
 * one input tensor and one staging buffer shared by successive calls.
 */
#include "engine/models/qwen3_tts/qwen3_talker_prompt.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "engine/core/backend.h"
#include "engine/core/module_build_context.h"
#include "engine/modules/activations/unary_activation_modules.h"
#include "engine/modules/linear/linear_module.h"
#include "engine/options/invalid_request_error.h"
#include "ggml-alloc.h"

namespace engine::models::qwen3_tts {

namespace {

// Sizes both the graph's ggml context and the constant cache. The graph context is created with
// no_alloc, so it holds tensor and graph descriptors and no tensor data.
constexpr std::size_t kProjectionContextBytes = 4194304;
constexpr int kProjectionGraphNodes = 64;
// Ids cut from the front and back of the id lists before the text is embedded: an input of 10 ids
// leaves 10 - 3 - 5 = 2 text ids, and a reference of 10 leaves 10 - 3 - 2 = 5.
constexpr std::size_t kRoleIds = 3;
constexpr std::size_t kClosingIds = 5;
constexpr std::size_t kReferenceClosingIds = 2;

// Changes the bytes A to Z alone, whatever the locale, so multi-byte UTF-8 characters pass through
// intact.
std::string ascii_lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// Appends one summed row to `out`. Neither span may view `out` itself, because push_back can move
// its storage.
void add_rows_into(std::vector<float>& out, std::span<const float> a, std::span<const float> b) {
    if (a.size() != b.size()) {
        throw std::runtime_error("Qwen3 talker add_rows shape mismatch");
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        out.push_back(a[i] + b[i]);
    }
}

// Returns a view, not a copy: `rows` must outlive it and must not grow meanwhile. Index 2 at width
// 4 covers floats 8 to 11; the index is not checked here.
std::span<const float> row(const std::vector<float>& rows, std::int64_t index, std::int64_t width) {
    return std::span<const float>(rows).subspan(static_cast<std::size_t>(index * width),
                                                static_cast<std::size_t>(width));
}

std::int64_t row_count(const std::vector<float>& rows, std::int64_t width) {
    return static_cast<std::int64_t>(rows.size()) / width;
}

core::TensorValue constant(core::ConstantTensorCache& cache, const assets::TensorData& data) {
    return cache.make_tensor(data.shape, data.type, data.data.data(), data.data.size());
}

modules::LinearWeights constant_linear(core::ConstantTensorCache& cache, const HostLinearWeights& host) {
    modules::LinearWeights linear;
    linear.weight = constant(cache, host.weight);
    if (host.bias) {
        linear.bias = constant(cache, *host.bias);
        linear.has_bias = true;
    }
    return linear;
}

// The text, codec and speaker parts shared by every layout.
class PromptAssembler {
public:
    // Keeps references, so the configuration, weights and projection must outlive the assembler.
    // width_ is read through t_, which works because t_ is declared before it.
    PromptAssembler(const Qwen3TTSConfig& config, const Qwen3TalkerWeights& weights,
                    Qwen3TalkerTextProjectionGraph& projection)
        : t_(config.talker), weights_(weights), projection_(projection), width_(t_.hidden_size) {}

    // Embeds at the text width, then projects to the talker's width. An empty id list throws,
    // since project refuses zero rows.
    std::vector<float> text(std::span<const std::int32_t> ids) {
        const std::vector<float> embedded = lookup_rows(weights_.text_embedding, t_.text_hidden_size, ids);
        return projection_.project(embedded, static_cast<std::int64_t>(ids.size()));
    }

    std::vector<float> codec(std::initializer_list<std::int64_t> ids) const {
        return lookup_rows(weights_.codec_embedding, width_, ids);
    }

    // For id lists whose length is known only at run time; an empty list gives no rows.
    std::vector<float> codec(const std::vector<std::int64_t>& ids) const {
        std::vector<float> rows;
        rows.reserve(ids.size() * static_cast<std::size_t>(width_));
        for (std::int64_t id : ids) {
            // The braces select the initializer_list overload, an exact match, so this does not
            // call itself.
            const std::vector<float> one = codec({id});
            rows.insert(rows.end(), one.begin(), one.end());
        }
        return rows;
    }

    std::int64_t width() const { return width_; }

private:
    const Qwen3TTSTalkerConfig& t_;
    const Qwen3TalkerWeights& weights_;
    Qwen3TalkerTextProjectionGraph& projection_;
    std::int64_t width_;
};

// Finds the speaker's codec id and may replace `language` with the speaker's dialect. `language`
// must already be normalized, as it is compared in lower case. A speaker with a dialect entry
// turns "auto" or "chinese" into that dialect, whereas "english" stays as asked.
std::int64_t speaker_codec_id(const Qwen3TTSTalkerConfig& t, const std::string& speaker, std::string& language) {
    const std::string key = ascii_lower(speaker);
    const auto id = t.spk_id.find(key);
    if (id == t.spk_id.end()) {
        // An unknown speaker is reported as an invalid request, while a known speaker without a
        // dialect entry is a plain runtime error because the configuration tables disagree.
        throw runtime::InvalidRequestError("Qwen3 custom voice unsupported speaker: " + speaker);
    }
    const auto dialect = t.spk_is_dialect.find(key);
    if (dialect == t.spk_is_dialect.end()) {
        throw std::runtime_error("Qwen3 custom voice missing dialect entry for speaker: " + speaker);
    }
    if ((language == "chinese" || language == "auto") && dialect->second) {
        language = *dialect->second;
    }
    return id->second;
}

// Gives three ids for "auto" and four for a named language, whose own id sits between the think
// markers. `language_as_given` serves only the error message, so the caller sees the spelling they
// sent.
std::vector<std::int64_t> codec_prefix_ids(const Qwen3TTSTalkerConfig& t, const std::string& language,
                                           const std::string& language_as_given) {
    if (language == "auto") {
        return {t.codec_nothink_id, t.codec_think_bos_id, t.codec_think_eos_id};
    }
    const auto id = t.codec_language_id.find(language);
    if (id == t.codec_language_id.end()) {
        throw runtime::InvalidRequestError("Qwen3 talker unsupported language: " + language_as_given);
    }
    return {t.codec_think_id, t.codec_think_bos_id, id->second, t.codec_think_eos_id};
}

}  // namespace

Qwen3TalkerTextProjectionGraph::Qwen3TalkerTextProjectionGraph(const Qwen3TalkerWeightsRuntime& runtime)
    : backend_(runtime.backend()),
      threads_(runtime.threads()),
      weights_(runtime.weights()),
      config_(runtime.config().talker),
      constants_(runtime.backend(), runtime.threads(), "qwen3_tts.text_projection", kProjectionContextBytes),
      bf16_activations_(runtime.bf16_activations()) {}

Qwen3TalkerTextProjectionGraph::~Qwen3TalkerTextProjectionGraph() = default;

// Builds linear, SiLU, linear over a fixed kRows rows, so one allocated graph serves inputs of
// different lengths.
void Qwen3TalkerTextProjectionGraph::build() {
    const ggml_init_params params{kProjectionContextBytes, nullptr, true};
    core::GgmlContextPtr context(ggml_init(params));
    if (!context) {
        throw std::runtime_error("failed to initialize Qwen3 text projection graph");
    }
    core::ModuleBuildContext build{context.get(), "qwen3_tts.text_projection", core::BackendType::cpu};
    const std::int64_t text_width = config_.text_hidden_size;
    core::TensorValue x = core::make_tensor(build, GGML_TYPE_F32, core::TensorShape::from_dims({kRows, text_width}));
    ggml_tensor* input = x.tensor;
    ggml_set_input(input);
    constants_.begin_graph();
    const modules::LinearWeights fc1 = constant_linear(constants_, weights_.text_projection_fc1);
    const modules::LinearWeights fc2 = constant_linear(constants_, weights_.text_projection_fc2);
    // With the setting off this returns the value unchanged and adds no node; with it on, the
    // input and the result of each of the three stages are rounded.
    const auto round = [&](const core::TensorValue& value) {
        return bf16_activations_ ? modules::Bf16RoundModule{}.build(build, value) : value;
    };
    x = round(x);
    x = modules::LinearModule({text_width, text_width, fc1.has_bias}).build(build, x, fc1);
    x = round(x);
    x = modules::SiluModule{}.build(build, x);
    x = round(x);
    x = modules::LinearModule({text_width, config_.hidden_size, fc2.has_bias}).build(build, x, fc2);
    x = round(x);
    // Marking the result as an output keeps the allocator from reusing its memory before project
    // reads it.
    ggml_set_output(x.tensor);
    ggml_cgraph* graph = ggml_new_graph_custom(context.get(), kProjectionGraphNodes, false);
    ggml_build_forward_expand(graph, x.tensor);
    constants_.finish_graph();
    // The weights are uploaded during the build, so project has only the input rows to send for
    // each chunk.
    constants_.ensure_uploaded();
    core::GallocrPtr allocator(ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend_)));
    if (!allocator || !ggml_gallocr_reserve(allocator.get(), graph) ||
        !ggml_gallocr_alloc_graph(allocator.get(), graph)) {
        throw std::runtime_error("failed to allocate Qwen3 text projection graph");
    }
    // Members are set only after allocation has succeeded. If anything above throws, graph_ stays
    // null and the next project call builds again.
    context_ = std::move(context);
    allocator_ = std::move(allocator);
    graph_ = graph;
    input_ = input;
    output_ = x.tensor;
    staging_.assign(static_cast<std::size_t>(kRows * text_width), 0.0f);
}

// Runs the rows through the graph in chunks of kRows and joins the results in order. If kRows were
// 8, 20 rows would run as chunks of 8, 8 and 4.
std::vector<float> Qwen3TalkerTextProjectionGraph::project(std::span<const float> text_rows, std::int64_t rows) {
    const std::int64_t text_width = config_.text_hidden_size;
    if (rows < 1 || static_cast<std::int64_t>(text_rows.size()) != rows * text_width) {
        throw std::runtime_error("Qwen3 text projection input shape mismatch");
    }
    if (graph_ == nullptr) {
        build();
    }
    core::set_backend_threads(backend_, threads_);
    const std::int64_t width = config_.hidden_size;
    std::vector<float> out(static_cast<std::size_t>(rows * width));
    for (std::int64_t start = 0; start < rows; start += kRows) {
        const std::int64_t count = std::min(kRows, rows - start);
        // Clears what the previous chunk left, so a short last chunk is padded with zeros. The
        // padding cannot alter the real rows, because the linear and SiLU stages treat each row on
        // its own.
        std::fill(staging_.begin(), staging_.end(), 0.0f);
        std::copy_n(text_rows.begin() + start * text_width, count * text_width, staging_.begin());
        ggml_backend_tensor_set(input_, staging_.data(), 0, staging_.size() * sizeof(float));
        if (ggml_backend_graph_compute(backend_, graph_) != GGML_STATUS_SUCCESS) {
            throw std::runtime_error("Qwen3 text projection graph compute failed");
        }
        // Reads back `count` rows only, which leaves the results of padding rows behind and keeps
        // the write inside `out`.
        ggml_backend_tensor_get(output_, out.data() + start * width, 0,
                                static_cast<std::size_t>(count * width) * sizeof(float));
    }
    return out;
}

// Writes one table row as `width` floats to `out`, which must have room for them. The shape, byte
// size and id are checked before the source pointer is formed, so the read stays inside the
// table's data.
void embedding_row_into(const assets::TensorData& table, std::int64_t width, std::int64_t id, float* out) {
    if (table.shape.rank != 2 || table.shape.dims[1] != width) {
        throw std::runtime_error("Qwen3 talker embedding table shape mismatch");
    }
    const std::int64_t rows = table.shape.dims[0];
    // The stride follows the stored type: an F16 table of width 1024 has rows of 2048 bytes, so id
    // 3 starts at byte 6144.
    const std::size_t row_bytes = ggml_row_size(table.type, width);
    if (table.data.size() != static_cast<std::size_t>(rows) * row_bytes) {
        throw std::runtime_error("Qwen3 talker embedding table byte size mismatch");
    }
    if (id < 0 || id >= rows) {
        throw std::runtime_error("Qwen3 talker embedding id out of range");
    }
    const std::uint8_t* source = table.data.data() + static_cast<std::size_t>(id) * row_bytes;
    switch (table.type) {
        case GGML_TYPE_F32:
            std::memcpy(out, source, row_bytes);
            break;
        case GGML_TYPE_F16:
            ggml_fp16_to_fp32_row(reinterpret_cast<const ggml_fp16_t*>(source), out, width);
            break;
        case GGML_TYPE_BF16:
            ggml_bf16_to_fp32_row(reinterpret_cast<const ggml_bf16_t*>(source), out, width);
            break;
        default:
            throw std::runtime_error("Qwen3 talker embedding table must be f32, f16, or bf16");
    }
}

// Rows come back in the order of `ids`, with repeated ids giving repeated rows. One bad id fails
// the whole lookup.
std::vector<float> lookup_rows(const assets::TensorData& table, std::int64_t width, std::span<const std::int32_t> ids) {
    std::vector<float> out(ids.size() * static_cast<std::size_t>(width));
    for (std::size_t i = 0; i < ids.size(); ++i) {
        embedding_row_into(table, width, ids[i], out.data() + i * static_cast<std::size_t>(width));
    }
    return out;
}

// Narrows the ids for the 32-bit overload. A plain cast would wrap 4294967301 to the valid-looking
// id 5; mapping it to -1 makes embedding_row_into throw instead.
std::vector<float> lookup_rows(const assets::TensorData& table, std::int64_t width,
                               std::initializer_list<std::int64_t> ids) {
    std::vector<std::int32_t> narrow;
    for (std::int64_t id : ids) {
        // Ids beyond 32 bits are out of every table's range.
        narrow.push_back(id < 0 || id > INT32_MAX ? -1 : static_cast<std::int32_t>(id));
    }
    return lookup_rows(table, width, narrow);
}

// Maps two-letter codes to the names used as configuration keys: "ZH" becomes "chinese" and
// "French" becomes "french". Unknown names are returned in lower case rather than refused;
// codec_prefix_ids rejects them if the configuration lacks them.
std::string normalize_qwen3_talker_language(const std::string& language) {
    static const std::array<std::pair<const char*, const char*>, 10> kCodes{{{"zh", "chinese"},
                                                                             {"en", "english"},
                                                                             {"ja", "japanese"},
                                                                             {"ko", "korean"},
                                                                             {"de", "german"},
                                                                             {"fr", "french"},
                                                                             {"ru", "russian"},
                                                                             {"pt", "portuguese"},
                                                                             {"es", "spanish"},
                                                                             {"it", "italian"}}};
    const std::string lower = ascii_lower(language);
    for (const auto& [code, name] : kCodes) {
        if (lower == code) {
            return name;
        }
    }
    return lower;
}

PromptEmbeddingState build_prompt_state(const Qwen3TalkerPrefill& prefill, const Qwen3TTSConfig& config,
                                        const Qwen3TalkerWeights& weights, Qwen3TalkerTextProjectionGraph& projection) {
    const Qwen3TTSTalkerConfig& t = config.talker;
    const std::span<const std::int32_t> input(prefill.input_ids);
    // Also guards the unsigned subtractions below, which would wrap for fewer than 8 ids. Exactly
    // 8 passes here but leaves no text, and the projection then throws unless an ICL reference
    // supplies some.
    if (input.size() < kRoleIds + kClosingIds) {
        throw std::runtime_error("Qwen3 talker prefill input ids are too short");
    }
    PromptAssembler assemble(config, weights, projection);
    const std::int64_t H = assemble.width();
    // The order fixes which row is which below: 0 is bos, 1 is eos, 2 is pad. B, E and Pd are
    // views into `bep`, which has to stay alive and unchanged until the return.
    const std::vector<std::int32_t> special{static_cast<std::int32_t>(config.tts_bos_token_id),
                                            static_cast<std::int32_t>(config.tts_eos_token_id),
                                            static_cast<std::int32_t>(config.tts_pad_token_id)};
    const std::vector<float> bep = assemble.text(special);
    const std::span<const float> B = row(bep, 0, H);
    const std::span<const float> E = row(bep, 1, H);
    const std::span<const float> Pd = row(bep, 2, H);

    std::string language = normalize_qwen3_talker_language(prefill.language);
    std::vector<float> speaker_row;
    // This must run before codec_prefix_ids, since the speaker's dialect may change `language`.
    // For other model types speaker_row stays empty and adds no row to the prefix.
    if (prefill.model_type == Qwen3TTSModelType::custom_voice) {
        speaker_row = assemble.codec({speaker_codec_id(t, prefill.speaker, language)});
    }
    std::vector<std::int64_t> prefix = codec_prefix_ids(t, language, prefill.language);

    PromptEmbeddingState state;
    state.pad_row.assign(Pd.begin(), Pd.end());
    std::vector<float>& prompt = state.prompt;
    const auto append = [&](const std::vector<float>& rows) { prompt.insert(prompt.end(), rows.begin(), rows.end()); };
    // Collects the codec rows K as prefix, `middle`, codec pad and codec bos, and appends all but
    // the last: the codec pad beside B, those before it beside Pd. With "auto" and no speaker K
    // has 5 rows, so 3 go beside Pd and 1 beside B. The bos row is left for the caller, because
    // its place depends on the layout.
    const auto append_codec_prefix = [&](const std::vector<float>& middle) {
        std::vector<float> K = assemble.codec(prefix);
        K.insert(K.end(), middle.begin(), middle.end());
        const std::vector<float> tail = assemble.codec({t.codec_pad_id, t.codec_bos_id});
        K.insert(K.end(), tail.begin(), tail.end());
        const std::int64_t n = row_count(K, H);
        for (std::int64_t k = 0; k + 2 < n; ++k) {
            add_rows_into(prompt, Pd, row(K, k, H));
        }
        add_rows_into(prompt, B, row(K, n - 2, H));
        return K;
    };
    // The whole text in the prompt, each row beside the codec pad, then the last codec row.
    const auto append_text_then_bos = [&](const std::vector<float>& K) {
        // An input of 10 ids gives 2 text rows plus the eos row, hence 3 sums with the codec pad
        // and one closing row of Pd plus codec bos.
        std::vector<float> X = assemble.text(input.subspan(kRoleIds, input.size() - kRoleIds - kClosingIds));
        X.insert(X.end(), E.begin(), E.end());
        const std::vector<float> pad = assemble.codec({t.codec_pad_id});
        for (std::int64_t r = 0; r < row_count(X, H); ++r) {
            add_rows_into(prompt, row(X, r, H), pad);
        }
        add_rows_into(prompt, Pd, row(K, row_count(K, H) - 1, H));
        // No text is left over, so a single pad row stands in for it.
        state.trailing_text.assign(Pd.begin(), Pd.end());
    };

    if (prefill.model_type != Qwen3TTSModelType::base) {
        // An empty instruction has to be skipped, because projecting zero rows throws.
        if (!prefill.instruct_ids.empty()) {
            append(assemble.text(prefill.instruct_ids));
        }
        append(assemble.text(input.first(kRoleIds)));
        // The inner call finishes first, so the codec prefix rows land in the prompt ahead of the
        // text rows.
        append_text_then_bos(append_codec_prefix(speaker_row));
        return state;
    }

    // Must come before the optionals are dereferenced below. It also ensures that exactly one mode
    // is set, so passing the x-vector branch means ICL mode with reference ids and codes present.
    validate_qwen3_talker_voice_clone_prefill(prefill, H);
    append(assemble.text(input.first(kRoleIds)));
    // The speaker embedding is used directly as one codec-side row, which is why its width must be
    // H.
    const std::vector<float> K = append_codec_prefix(prefill.speaker_embedding->values);
    if (prefill.x_vector_only_mode) {
        append_text_then_bos(K);
        return state;
    }

    // ICL: the reference transcript and the text run beside the reference frames; what reaches
    // beyond the frames is fed one row per generated frame.
    const std::vector<std::int32_t>& ref = prefill.ref_ids;
    // Keeps the iterator range below from running backwards. Exactly 5 ids is accepted and
    // contributes no transcript.
    if (ref.size() < kRoleIds + kReferenceClosingIds) {
        throw std::runtime_error("Qwen3 talker ICL reference prompt ids are too short");
    }
    // Transcript and text are projected as one sequence with a single eos at the end. A reference
    // of 9 ids and an input of 14 give 4 + 6 ids, so X has 11 rows.
    std::vector<std::int32_t> joined(ref.begin() + kRoleIds, ref.end() - kReferenceClosingIds);
    joined.insert(joined.end(), input.begin() + kRoleIds, input.end() - kClosingIds);
    std::vector<float> X = assemble.text(joined);
    X.insert(X.end(), E.begin(), E.end());

    const codecs::Qwen3SpeechCodes& codes = *prefill.ref_codes;
    // Y opens with the codec bos row, so the last row of K is not needed in this layout.
    std::vector<float> Y = assemble.codec({t.codec_bos_id});
    std::vector<float> frame(static_cast<std::size_t>(H));
    // Each frame becomes one row, the sum of its codes' embeddings over the codebooks. Codebook 0
    // uses the talker's own table and codebook g uses predictor table g - 1. Codes are stored
    // frame by frame: with 4 codebooks, frame 2, codebook 1 is value 9. A list that is too short
    // throws through at().
    for (std::int64_t f = 0; f < codes.frames; ++f) {
        std::fill(frame.begin(), frame.end(), 0.0f);
        for (std::int64_t g = 0; g < codes.codebooks; ++g) {
            const std::int32_t code = codes.values.at(static_cast<std::size_t>(f * codes.codebooks + g));
            const std::vector<float> r =
                g == 0 ? lookup_rows(weights.codec_embedding, H, {code})
                       : lookup_rows(weights.code_predictor_codec_embeddings.at(static_cast<std::size_t>(g - 1)), H,
                                     {code});
            for (std::int64_t i = 0; i < H; ++i) {
                frame[static_cast<std::size_t>(i)] += r[static_cast<std::size_t>(i)];
            }
        }
        Y.insert(Y.end(), frame.begin(), frame.end());
    }
    const std::int64_t x_rows = row_count(X, H);
    const std::int64_t y_rows = row_count(Y, H);
    // With 11 text rows and 7 frames, Y has 8 rows: 8 sums enter the prompt and the last 3 text
    // rows, eos included, become trailing_text.
    if (y_rows < x_rows) {
        for (std::int64_t r = 0; r < y_rows; ++r) {
            add_rows_into(prompt, row(X, r, H), row(Y, r, H));
        }
        state.trailing_text.assign(X.begin() + y_rows * H, X.end());
    } else {
        // With 20 frames Y has 21 rows, so rows 11 to 20 are summed with Pd. Equal lengths come
        // here too, which gives trailing_text one pad row instead of leaving it empty.
        for (std::int64_t r = 0; r < y_rows; ++r) {
            add_rows_into(prompt, r < x_rows ? row(X, r, H) : Pd, row(Y, r, H));
        }
        state.trailing_text.assign(Pd.begin(), Pd.end());
    }
    return state;
}

}  // namespace engine::models::qwen3_tts
