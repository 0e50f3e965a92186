/*
 * Reads a checkpoint and turns its tensors into weight updates and full replacements keyed by
 * target name. The work takes two passes: collect_tensor files each tensor name under its target
 * by suffix, loading values only for replacements, and read_update then loads a target's factors,
 * checks that they fit together and has update_scale fold rank, alpha and strength into one
 * number. The passes are separate because a target's factors may arrive in any order and because
 * the naming formats decide whether the configuration is parsed. Failures throw, so a caller gets
 * a complete adapter or none.
 */
#include "engine/assets/weight_adapter.h"

#include <array>
#include <cmath>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "engine/assets/linear_regex.h"
#include "engine/assets/open_tensor_source.h"
#include "engine/io/files.h"
#include "engine/io/json.h"

namespace engine::assets {

namespace {

namespace fs = std::filesystem;
using engine::io::json::Value;

// The format value in k_factor_suffixes whose targets take their rank and alpha from
// adapter_config.json; targets of the other formats are read with an empty configuration.
constexpr int k_config_format = 1;

struct FactorSuffix {
    std::string_view suffix;
    std::string_view kind;
    int format;  // -1: does not set or test the target's format
};

// Tried in this order; the first suffix that matches wins.
constexpr std::array<FactorSuffix, 15> k_factor_suffixes{{
    {".lora_A.weight", "a", 1},
    {".lora_B.weight", "b", 1},
    {".lora_A.default.weight", "a", 1},
    {".lora_B.default.weight", "b", 1},
    {".lora_A", "a", 0},
    {".lora_B", "b", 0},
    {".lora_down.weight", "a", 2},
    {".lora_up.weight", "b", 2},
    {".lokr_w1", "w1", 3},
    {".lokr_w2", "w2", 3},
    {".lokr_w1_a", "w1_a", 3},
    {".lokr_w1_b", "w1_b", 3},
    {".lokr_w2_a", "w2_a", 3},
    {".lokr_w2_b", "w2_b", 3},
    {".alpha", "alpha", -1},
}};

// Only the first of these that a name starts with is removed.
constexpr std::array<std::string_view, 5> k_target_prefixes{"base_model.model.", "text_encoders.", "lora_unet_",
                                                            "lora_transformer_", "lycoris_"};

// What the first pass has gathered for one target. format_set is needed because 0 is itself a
// format, and because a target that has only shown its alpha has no format yet.
struct FactorNames {
    std::map<std::string, std::string> factors;  // kind → checkpoint tensor name
    int format = 0;
    bool format_set = false;
};

struct Matrix {
    std::vector<float> values;
    std::int64_t rows = 0;
    std::int64_t cols = 0;
};

[[noreturn]] void fail(std::string message) {
    throw std::runtime_error(std::move(message));
}

// Prefixes are tried in table order and removal happens once: "base_model.model.lora_unet_mid"
// becomes "lora_unet_mid", not "mid". Two raw names can therefore end up as the same target, which
// collect_tensor has to detect.
std::string target_name(std::string_view raw) {
    for (const std::string_view prefix : k_target_prefixes) {
        if (raw.starts_with(prefix)) {
            return std::string(raw.substr(prefix.size()));
        }
    }
    return std::string(raw);
}

// A key whose value has another JSON type counts as absent.
bool config_bool(const Value& config, const std::string& key) {
    const Value* member = config.find(key);
    return member != nullptr && member->is_bool() && member->as_bool();
}

double config_number(const Value& config, const std::string& key, double fallback) {
    const Value* member = config.find(key);
    return member != nullptr && member->is_number() ? member->as_number() : fallback;
}

// The shape is tested on the metadata before any values are loaded, then passed on as the expected
// shape. Both dimensions are at least 1, so a rank taken from a matrix is never 0, which
// update_scale uses as its mark for "no rank".
Matrix read_matrix(const TensorSource& source, const std::string& name) {
    const TensorMetadata metadata = source.require_metadata(name);
    if (metadata.shape.size() != 2 || metadata.shape[0] < 1 || metadata.shape[1] < 1) {
        fail("adapter factor must be a non-empty matrix: " + name);
    }
    return Matrix{source.require_f32(name, ExpectedShape(metadata.shape)), metadata.shape[0], metadata.shape[1]};
}

// L·R, each element accumulated over j ascending with one fused multiply-add per step.
Matrix multiply(const Matrix& left, const Matrix& right) {
    // The caller must have checked that left.cols equals right.rows. The zero fill is the starting
    // value of the accumulation, and the i, j, k order walks the rows of right and of the product
    // contiguously.
    Matrix product{std::vector<float>(static_cast<std::size_t>(left.rows * right.cols), 0.0f), left.rows, right.cols};
    for (std::int64_t i = 0; i < left.rows; ++i) {
        float* out = product.values.data() + i * right.cols;
        for (std::int64_t j = 0; j < left.cols; ++j) {
            const float l = left.values[static_cast<std::size_t>(i * left.cols + j)];
            const float* r = right.values.data() + j * right.cols;
            for (std::int64_t k = 0; k < right.cols; ++k) {
                out[k] = std::fma(l, r[k], out[k]);
            }
        }
    }
    return product;
}

// Returns null for an absent kind; otherwise the pointer refers into names and is valid only while
// that entry exists.
const std::string* find_factor(const FactorNames& names, const std::string& kind) {
    const auto found = names.factors.find(kind);
    return found == names.factors.end() ? nullptr : &found->second;
}

// Yields w1 or w2 either from one whole tensor or as the product of its _a and _b parts, but
// refuses a mixture. rank goes in and out: 0 means no decomposed factor so far, a whole tensor
// leaves it alone, and a second decomposed factor must agree with the first. With w2_a 8×4 and
// w2_b 4×16 the result is 8×16 and rank becomes 4.
Matrix kronecker_factor(const TensorSource& source, const FactorNames& names, const std::string& kind,
                        std::int64_t& rank) {
    const std::string* whole = find_factor(names, kind);
    const std::string* left_name = find_factor(names, kind + "_a");
    const std::string* right_name = find_factor(names, kind + "_b");
    if (whole != nullptr) {
        if (left_name != nullptr || right_name != nullptr) {
            fail("adapter supplies full and decomposed " + kind);
        }
        return read_matrix(source, *whole);
    }
    if (left_name == nullptr || right_name == nullptr) {
        fail("adapter is missing LoKr factor " + kind);
    }
    const Matrix left = read_matrix(source, *left_name);
    const Matrix right = read_matrix(source, *right_name);
    if (left.cols != right.rows || (rank != 0 && rank != left.cols)) {
        fail("adapter LoKr factor rank mismatch: " + kind);
    }
    rank = left.cols;
    return multiply(left, right);
}

// The configuration's per-target overrides. Each pattern p is the regular expression
// "(.*\.)?(p)" matched against the whole target; every pattern is compiled once per read.
class PatternTable {
public:
    // Looks up a per-target number under key and returns fallback when the key is absent or no
    // pattern matches. The pattern "attn" matches "blocks.0.attn" through the optional dotted
    // prefix, but not "blocks.0.xattn". The loop goes on after a match so that the outcome cannot
    // depend on member order: several matches are accepted if their numbers are equal and refused
    // otherwise.
    double value(const Value& config, const std::string& key, const std::string& target, double fallback) {
        const Value* member = config.find(key);
        if (member == nullptr) {
            return fallback;
        }
        std::optional<double> found;
        for (const auto& [pattern, number] : member->as_object()) {
            const double candidate = number.as_number();
            if (!compiled(pattern).full_match(target)) {
                continue;
            }
            if (found && *found != candidate) {
                fail("ambiguous adapter " + key + " for " + target);
            }
            found = candidate;
        }
        return found.value_or(fallback);
    }

private:
    // The returned reference survives later insertions, since an unordered_map does not move its
    // elements when it grows.
    const LinearRegex& compiled(const std::string& pattern) {
        auto found = cache_.find(pattern);
        if (found == cache_.end()) {
            // The parentheses around the pattern keep an alternation such as "a|b" whole, so the
            // dotted prefix applies to both branches.
            found = cache_.emplace(pattern, LinearRegex("(.*\\.)?(" + pattern + ")")).first;
        }
        return found->second;
    }

    std::unordered_map<std::string, LinearRegex> cache_;
};

// Settles the one factor applied to a target's delta. An explicit scale ends the matter before any
// metadata is read. Rank 0, which means two whole Kronecker factors, gives the strength alone, and
// an alpha tensor is then not consulted. Otherwise it is alpha / rank · strength, with the square
// root of the rank as divisor under use_rslora: rank 16, alpha 32 and strength 0.5 give 1, or 4
// with the root.
float update_scale(const TensorSource& source, const FactorNames& names, const Value& config,
                   const std::string& target, std::int64_t rank, const WeightAdapterReadOptions& options,
                   PatternTable& patterns) {
    if (options.scale) {
        return options.strength * *options.scale;
    }
    if (rank == 0) {
        return options.strength;
    }
    const auto rank_value = static_cast<double>(rank);
    // A matching pattern comes before "r", and "r" before the rank of the factors themselves, so
    // an empty configuration passes the comparison below.
    const double configured_rank =
        patterns.value(config, "rank_pattern", target, config_number(config, "r", rank_value));
    if (static_cast<float>(configured_rank) != static_cast<float>(rank)) {
        fail("adapter configured rank differs from factors: " + target);
    }
    // Alpha has the same order of fallbacks, but a stored alpha tensor overrides them all. With
    // none of these, alpha equals the rank and the plain quotient is 1.
    double alpha = patterns.value(config, "alpha_pattern", target, config_number(config, "lora_alpha", rank_value));
    if (const std::string* alpha_name = find_factor(names, "alpha")) {
        const std::vector<float> values = source.require_f32(*alpha_name, std::nullopt);
        if (values.size() != 1 || !std::isfinite(values.front())) {
            fail("adapter scalar must have one finite value: " + *alpha_name);
        }
        alpha = values.front();
    }
    const float divisor = config_bool(config, "use_rslora") ? std::sqrt(static_cast<float>(rank))
                                                            : static_cast<float>(rank);
    const float scale = static_cast<float>(alpha) / divisor * options.strength;
    // Finite inputs can still overflow float32 in the quotient or the product.
    if (!std::isfinite(scale)) {
        fail("adapter scale is not finite: " + target);
    }
    return scale;
}

// Files one tensor by its suffix. "base_model.model.blocks.0.q.lora_A.weight" becomes kind "a" of
// target "blocks.0.q" in format 1. Only the name is kept for a factor.
void collect_tensor(const TensorSource& source, const TensorMetadata& metadata,
                    std::map<std::string, FactorNames>& targets, WeightAdapter& adapter) {
    const std::string& name = metadata.name;
    for (const FactorSuffix& row : k_factor_suffixes) {
        if (!name.ends_with(row.suffix)) {
            continue;
        }
        const std::string target = target_name(std::string_view(name).substr(0, name.size() - row.suffix.size()));
        FactorNames& names = targets[target];
        // An alpha has format -1 and so combines with each naming scheme, whichever of the two
        // comes first.
        if (row.format >= 0) {
            if (names.format_set && names.format != row.format) {
                fail("mixed adapter formats for " + target);
            }
            names.format = row.format;
            names.format_set = true;
        }
        // Different names can mean the same factor: "q.lora_A.weight" and
        // "q.lora_A.default.weight" are both kind "a" of "q", and the second is refused.
        if (!names.factors.emplace(std::string(row.kind), name).second) {
            fail("duplicate adapter factor: " + name);
        }
        return;
    }
    // Has to follow the suffix table, because names such as "q.lora_A.weight" also end in
    // ".weight". Unlike a factor's target, a replacement's target keeps its ending, which tells a
    // weight from a bias.
    if (name.ends_with(".weight") || name.ends_with(".bias")) {
        const std::string target = target_name(name);
        if (adapter.replacements.contains(target)) {
            fail("duplicate adapter replacement: " + target);
        }
        adapter.replacements.emplace(target, WeightReplacement{metadata.shape, source.require_f32(name, std::nullopt)});
        return;
    }
    fail("unsupported adapter tensor: " + name);
}

// Picks the algorithm from the kinds present. A target with neither A nor B is taken as Kronecker,
// so one that holds nothing but an alpha fails there for want of w1.
WeightUpdate read_update(const TensorSource& source, const std::string& target, const FactorNames& names,
                         const Value& config, const WeightAdapterReadOptions& options, PatternTable& patterns) {
    const bool has_a = names.factors.contains("a");
    const bool has_b = names.factors.contains("b");
    if (!has_a && !has_b) {
        // Shared by both calls below, which is how decomposed w1 and w2 are held to one rank.
        std::int64_t rank = 0;
        Matrix w1 = kronecker_factor(source, names, "w1", rank);
        Matrix w2 = kronecker_factor(source, names, "w2", rank);
        const float scale = update_scale(source, names, config, target, rank, options, patterns);
        return WeightUpdate{KroneckerWeightUpdate{std::move(w1.values), std::move(w2.values), w1.rows, w1.cols,
                                                  w2.rows, w2.cols},
                            scale, WeightMergeMode::delta_f32};
    }
    if (!has_a || !has_b) {
        fail("adapter is missing an A/B pair: " + target);
    }
    const std::size_t kinds = names.factors.size();
    if (!(kinds == 2 || (kinds == 3 && names.factors.contains("alpha")))) {
        fail("mixed adapter algorithms for " + target);
    }
    Matrix a = read_matrix(source, names.factors.at("a"));
    Matrix b = read_matrix(source, names.factors.at("b"));
    // A is rank × in and B is out × rank, so the inner dimension is the rank. A of 4×320 and B of
    // 640×4 give rank 4 and a 640×320 delta.
    if (b.cols != a.rows) {
        fail("adapter A/B rank mismatch: " + target);
    }
    const float scale = update_scale(source, names, config, target, a.rows, options, patterns);
    // The merge mode is provisional: bind_weight_adapter stores the one its caller asks for.
    return WeightUpdate{LowRankWeightUpdate{std::move(a.values), std::move(b.values), a.rows, a.cols, b.rows}, scale,
                        WeightMergeMode::delta_f32};
}

}  // namespace

// Computed from the dimension fields alone, without looking at the values. A 4×4 w1 with a 160×80
// w2 gives 640×320.
std::vector<std::int64_t> weight_update_shape(const WeightUpdate& update) {
    if (const auto* low_rank = std::get_if<LowRankWeightUpdate>(&update.update)) {
        return {low_rank->out, low_rank->in};
    }
    const auto& kronecker = std::get<KroneckerWeightUpdate>(update.update);
    return {kronecker.w1_rows * kronecker.w2_rows, kronecker.w1_cols * kronecker.w2_cols};
}

WeightAdapter read_weight_adapter(const fs::path& path, const WeightAdapterReadOptions& options) {
    if (!std::isfinite(options.strength) || (options.scale && !std::isfinite(*options.scale))) {
        fail("adapter strength and scale must be finite");
    }
    fs::path checkpoint = path;
    if (io::is_existing_directory(path)) {
        const std::optional<fs::path> found = find_tensor_file(path, "adapter_model");
        if (!found) {
            fail("missing adapter_model checkpoint in " + path.string());
        }
        checkpoint = *found;
    }
    // Looked for beside the checkpoint, so a checkpoint passed directly as a file finds its
    // configuration just as a directory does.
    const fs::path config_path = checkpoint.parent_path() / "adapter_config.json";
    const bool config_exists = io::is_existing_file(config_path);
    const TensorSourcePtr source = open_tensor_source(checkpoint);

    WeightAdapter adapter;
    std::map<std::string, FactorNames> targets;
    for (const TensorMetadata& metadata : source->tensors()) {
        collect_tensor(*source, metadata, targets, adapter);
    }

    bool any_config_format = false;
    for (const auto& [target, names] : targets) {
        any_config_format = any_config_format || (names.format_set && names.format == k_config_format);
    }
    // Parsed only when at least one target has the format that uses it; beside a checkpoint in
    // other formats the file is not even opened.
    const Value config = config_exists && any_config_format ? io::json::parse_file(config_path)
                                                            : Value::make_object({});
    const Value empty = Value::make_object({});
    // These flags change what the factors mean, so they are refused for the adapter as a whole
    // before any factor is loaded. An unparsed configuration is an empty object and sets none of
    // them.
    if (config_bool(config, "use_dora")) {
        fail("DoRA adapters are not supported");
    }
    if (config_bool(config, "fan_in_fan_out") || config_bool(config, "use_qalora") || config_bool(config, "lora_bias")) {
        fail("adapter requires unsupported transposed, QALoRA, or bias updates");
    }

    PatternTable patterns;
    for (const auto& [target, names] : targets) {
        const bool uses_config = names.format_set && names.format == k_config_format && config_exists;
        // Whole w1 and w2 are exempt because their scale is the strength alone and has no alpha or
        // rank to be missing.
        if (options.require_scale_metadata && !options.scale && !uses_config && !names.factors.contains("alpha") &&
            !(names.factors.contains("w1") && names.factors.contains("w2"))) {
            fail("adapter has no scaling metadata for " + target + "; specify its effective scale explicitly");
        }
        adapter.updates.emplace(target,
                                read_update(*source, target, names, uses_config ? config : empty, options, patterns));
    }
    // Each collected tensor yields an update or a replacement or throws, so this is reached only
    // when the source lists no tensors.
    if (adapter.updates.empty() && adapter.replacements.empty()) {
        fail("adapter has no supported tensors");
    }
    return adapter;
}

// The number of dimensions counts too: [4, 8] does not match [4, 8, 1], although both hold 32
// elements.
void require_tensor_shape(const TensorSource& source, std::string_view name, const std::vector<std::int64_t>& dims) {
    if (source.require_metadata(name).shape != dims) {
        fail("tensor shape mismatch for " + std::string(name));
    }
}

}  // namespace engine::assets
