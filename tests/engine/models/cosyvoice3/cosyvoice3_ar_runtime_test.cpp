#include "engine/models/cosyvoice3/cosyvoice3_ar_runtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/io/json.h"
#include "engine/options/invalid_request_error.h"
#include "tests/engine/models/cosyvoice3/cosyvoice3_test_support.h"
#include "tests/engine/tensor-ext/counting_cpu_backend.h"
#include "tests/support/model_writers/cosyvoice3_synthetic_assets.h"

namespace engine::models::cosyvoice3 {
namespace {

using testing::json_ids;
using testing::failure_of;

using io::json::Value;

const Value& reference() {
    static const Value fixture = testing::fixture_json("ar_reference.json");
    return fixture;
}

core::ExecutionContext& execution() {
    static core::ExecutionContext context({core::BackendType::cpu, 0, 1, ""});
    return context;
}

// The language model of the synthetic package the reference script rebuilds.
std::shared_ptr<const CosyVoice3Assets> reference_assets() {
    model_writers::CosyVoice3PackageOptions options;
    options.seed = static_cast<std::uint64_t>(reference().require("package_seed").as_i64());
    options.hidden_size = reference().require("hidden_size").as_i64();
    options.text_vocab_size = reference().require("text_rows").as_i64();
    return model_writers::cosyvoice3_language_model_assets(options);
}

CosyVoice3Qwen2ARRuntime& runtime() {
    static CosyVoice3Qwen2ARRuntime instance(reference_assets(), execution(), 32u << 20, 1u << 20,
                                             assets::TensorStorageType::f32);
    return instance;
}

CosyVoice3ARRequest request_of(const Value& entry) {
    CosyVoice3ARRequest request;
    request.prompt_text_tokens = json_ids(entry.require("prompt_text"));
    request.target_text_tokens = json_ids(entry.require("target_text"));
    request.prompt_speech_tokens = json_ids(entry.require("prompt_speech"));
    request.seed = static_cast<std::uint32_t>(entry.require("seed").as_i64());
    request.top_k = entry.require("top_k").as_i64();
    request.min_tokens = entry.require("min").as_i64();
    request.max_tokens = entry.require("max").as_i64();
    return request;
}

TEST(CosyVoice3ARRuntimeTest, MatchesTorchReference) {
    const Value::Array& cases = reference().require("cases").as_array();
    ASSERT_FALSE(cases.empty());
    for (const Value& entry : cases) {
        EXPECT_EQ(runtime().generate(request_of(entry)), json_ids(entry.require("tokens")))
            << "seed " << entry.require("seed").as_i64();
    }
    // A second run of the first case starts afresh: same stream; the graphs of the longer case are reused.
    EXPECT_EQ(runtime().generate(request_of(cases.front())), json_ids(cases.front().require("tokens")));
}

TEST(CosyVoice3ARRuntimeTest, FirstStepLogitsMatchTorchReference) {
    const Value& first = reference().require("first_logits");
    const Value& entry = reference().require("cases").as_array().at(static_cast<std::size_t>(first.require("case").as_i64()));
    std::vector<float> expected;
    for (const Value& value : first.require("values").as_array()) expected.push_back(value.as_f32());
    const std::vector<float> logits = runtime().prompt_logits(request_of(entry));
    ASSERT_EQ(logits.size(), expected.size());
    float largest = 0.0f;
    for (const float v : expected) largest = std::max(largest, std::fabs(v));
    for (std::size_t i = 0; i < logits.size(); ++i) {
        ASSERT_NEAR(logits[i], expected[i], 1e-4f * largest) << "id " << i;
    }
}

// On the CPU a decode step runs each layer in five thread hand-offs: the input norm with the
// query/key/value product, its bias, the rotation of the query and key heads and the cache writes,
// done head by head as the product completes them; the attention; the output product; the residual
// sum and its norm inside the gate/up product; the gated activation inside the down product. The
// steps give the bits of the nodes one at a time (the back end's reference mode) at 1, 3 and 8
// threads, for float and 8-bit weights. Steps are counted at one thread, where the abort callback
// is asked once after each, for the 8-bit weights a package holds (float products do not take
// their row steps in).
TEST(CosyVoice3ARRuntimeTest, CpuDecodeStepFusesEachLayerIntoFiveStepsWithTheSameBits) {
    model_writers::CosyVoice3PackageOptions options;
    options.hidden_size = 128;
    options.text_vocab_size = 4096;
    const std::shared_ptr<const CosyVoice3Assets> assets = model_writers::cosyvoice3_language_model_assets(options);
    CosyVoice3ARRequest request;
    request.target_text_tokens = {5, 17, 300, 9};
    request.max_tokens = 8;
    const std::vector<std::int32_t> fed = {3, 1200, 77, 6000};
    for (const auto storage : {assets::TensorStorageType::f32, assets::TensorStorageType::q8_0}) {
        SCOPED_TRACE(storage == assets::TensorStorageType::f32 ? "f32" : "q8_0");
        for (const int threads : {1, 3, 8}) {
            SCOPED_TRACE(threads);
            core::ExecutionContext fused_context({core::BackendType::cpu, 0, threads, ""});
            core::ExecutionContext separate_context({core::BackendType::cpu, 0, threads, ""});
            ggml_backend_cpu_set_use_ref(separate_context.backend(), true);
            CosyVoice3Qwen2ARRuntime fused(assets, fused_context, 32u << 20, 1u << 20, storage);
            CosyVoice3Qwen2ARRuntime separate(assets, separate_context, 32u << 20, 1u << 20, storage);
            const std::vector<std::vector<float>> expected = separate.decode_logits(request, fed);
            ASSERT_EQ(expected.size(), fed.size());
            EXPECT_EQ(fused.decode_logits(request, fed), expected);
            if (threads == 1 && storage == assets::TensorStorageType::q8_0) {
                const auto steps_feeding = [&](std::size_t n) {
                    const std::vector<std::int32_t> some(fed.begin(), fed.begin() + static_cast<std::ptrdiff_t>(n));
                    return tensor_ext_test::count_cpu_steps(fused_context.backend(),
                                                            [&] { fused.decode_logits(request, some); });
                };
                // and one after the layers: the last residual sum with the final norm inside the
                // head product, whose logits are read where it writes them
                EXPECT_EQ(steps_feeding(2) - steps_feeding(1), 5 * assets->num_layers + 1);
            }
        }
    }
}

TEST(CosyVoice3ARRuntimeTest, RefusesBadRequests) {
    CosyVoice3ARRequest good;
    good.target_text_tokens = {1, 2};
    good.seed = 1;
    struct Case {
        const char* name;
        std::function<void(CosyVoice3ARRequest&)> change;
        std::string message;
    };
    const std::vector<Case> cases{
        {"no target", [](CosyVoice3ARRequest& r) { r.target_text_tokens.clear(); },
         "CosyVoice3 AR target text tokens are empty"},
        {"top_k 0", [](CosyVoice3ARRequest& r) { r.top_k = 0; }, "CosyVoice3 AR top_k must be positive"},
        {"min above max", [](CosyVoice3ARRequest& r) { r.min_tokens = 10, r.max_tokens = 5; },
         "CosyVoice3 AR token length bounds are invalid"},
        {"max 0", [](CosyVoice3ARRequest& r) { r.max_tokens = 0; }, "CosyVoice3 AR token length bounds are invalid"},
        {"text id", [](CosyVoice3ARRequest& r) { r.prompt_text_tokens = {4096}; },
         "CosyVoice3 AR text token is outside embedding table"},
        {"negative target id", [](CosyVoice3ARRequest& r) { r.target_text_tokens = {-1}; },
         "CosyVoice3 AR text token is outside embedding table"},
        {"speech id", [](CosyVoice3ARRequest& r) { r.prompt_speech_tokens = {6761}; },
         "CosyVoice3 AR prompt speech token is outside embedding table"},
    };
    for (const Case& c : cases) {
        CosyVoice3ARRequest request = good;
        c.change(request);
        EXPECT_EQ(failure_of([&] { runtime().generate(request); }), c.message) << c.name;
    }
}

TEST(CosyVoice3ARRuntimeTest, HugeMaxTokensIsAnInvalidRequest) {
    CosyVoice3ARRequest request;
    request.target_text_tokens = {1, 2};
    for (const std::int64_t max : {std::int64_t{1000000000000}, std::numeric_limits<std::int64_t>::max()}) {
        request.max_tokens = max;
        try {
            runtime().generate(request);
            ADD_FAILURE() << "max_tokens " << max << " was accepted";
        } catch (const runtime::InvalidRequestError& error) {
            EXPECT_NE(std::string(error.what()).find("max_tokens"), std::string::npos) << error.what();
        }
    }
    // The cap sits well above a long chunk's default of 20 × its text tokens.
    // Held by its owner: the assets live no longer than the last shared pointer to them.
    const std::shared_ptr<const CosyVoice3Assets> assets = reference_assets();
    EXPECT_NO_THROW(check_cosyvoice3_ar_cache_size(1002, 20000, *assets));
    EXPECT_THROW(check_cosyvoice3_ar_cache_size(1002, std::int64_t{1} << 40, *assets), runtime::InvalidRequestError);
}

// Default-size assets (24 layers of 2 key/value heads of 64, 14 query heads of 64, feed-forward
// 4864, width 896): a prefill of L rows holds a causal mask of L x L f16 twice (back end and
// host), and per row 2 x 24 x 2 x 64 keys and values twice, 3 x 4864 + 5 x 896 + 896 activations
// and an 896-float embedding: 4 L^2 + 4 x 33152 L bytes, at most 4 GiB up to L = 20146.
constexpr std::int64_t kPrefillRows = 20146;

TEST(CosyVoice3ARRuntimeTest, PromptTooLongForThePrefillIsAnInvalidRequest) {
    const CosyVoice3Assets assets;
    ASSERT_EQ(4 * kPrefillRows * kPrefillRows + 4 * 33152 * kPrefillRows, 4294966032);
    EXPECT_EQ(cosyvoice3_ar_max_prompt_rows(assets), kPrefillRows);
    EXPECT_NO_THROW(check_cosyvoice3_ar_prompt_size(kPrefillRows, assets));
    EXPECT_EQ(failure_of([&] { check_cosyvoice3_ar_prompt_size(kPrefillRows + 1, assets); }),
              "CosyVoice3 AR prompt of 20147 rows needs a prefill above the 4096 MiB limit");

    // The runtime refuses before it builds anything: the prompt's rows here are sos, 20000 text
    // tokens, task and the voice prompt's speech tokens.
    const std::shared_ptr<const CosyVoice3Assets> model = reference_assets();
    const std::int64_t limit = cosyvoice3_ar_max_prompt_rows(*model);
    CosyVoice3ARRequest request;
    request.target_text_tokens.assign(20000, 1);
    request.prompt_speech_tokens.assign(static_cast<std::size_t>(limit - 20000 - 1), 7);
    request.min_tokens = 0;
    request.max_tokens = 1;
    try {
        runtime().generate(request);
        ADD_FAILURE() << "a prompt of " << limit + 1 << " rows was accepted";
    } catch (const runtime::InvalidRequestError& error) {
        EXPECT_EQ(std::string(error.what()), "CosyVoice3 AR prompt of " + std::to_string(limit + 1) +
                                                 " rows needs a prefill above the 4096 MiB limit");
    }
}

TEST(CosyVoice3ARRuntimeTest, TextTooLongForTheDecodeCacheIsRefusedUpFront) {
    // Default-size assets: 24 layers of 2 key/value heads of 64 floats, so the 4 GiB cache holds
    // 4 GiB / (2 x 24 x 2 x 64 x 4 bytes) = 174762 steps.
    const CosyVoice3Assets assets;
    const std::int64_t steps = (std::int64_t{4} << 30) / (2 * 24 * 2 * 64 * 4);
    ASSERT_EQ(steps, 174762);
    struct Case {
        std::int64_t prompt_text;
        std::int64_t target_text;
        std::int64_t max_tokens;
        std::string error;  // empty: fits
    };
    // sos and task take two rows; without max_tokens every target token brings 20 speech tokens.
    const std::int64_t fits = (steps - 2 - 10) / 21;
    const std::vector<Case> cases = {
        {10, fits, -1, ""},
        {10, fits + 1, -1,
         "CosyVoice3 text is too long: " + std::to_string(10 + fits + 1) + " text tokens with their default budget of " +
             std::to_string(20 * (fits + 1)) + " speech tokens need a decode cache above the 4096 MiB limit"},
        // A given max_tokens is checked with the whole prompt later; the text alone must fit the
        // prefill here (rows: the text and the two markers).
        {0, kPrefillRows - 2, 5, ""},
        {100, kPrefillRows - 102, 5, ""},
        {0, kPrefillRows - 1, 5,
         "CosyVoice3 text is too long: " + std::to_string(kPrefillRows - 1) +
             " text tokens need a prefill above the 4096 MiB limit"},
        {kPrefillRows, 1, -1,
         "CosyVoice3 text is too long: " + std::to_string(kPrefillRows + 1) +
             " text tokens need a prefill above the 4096 MiB limit"},
    };
    for (const Case& c : cases) {
        std::string error;
        try {
            check_cosyvoice3_text_fits(c.prompt_text, c.target_text, c.max_tokens, assets);
        } catch (const runtime::InvalidRequestError& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error) << c.prompt_text << " + " << c.target_text;
    }
}

TEST(CosyVoice3ARRuntimeTest, PromptRowsAndTheirRangeChecks) {
    // Tables whose row r holds r in every column, so a prompt shows which rows it took.
    auto table = [](std::int64_t rows, std::int64_t width) {
        std::vector<float> values(static_cast<std::size_t>(rows * width));
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(static_cast<std::int64_t>(i) / width);
        return values;
    };
    CosyVoice3Qwen2ARWeights weights;
    weights.hidden_size = 2;
    weights.text_rows = 10;
    weights.text_table = table(10, 2);
    weights.speech_table = table(6761, 2);
    CosyVoice3ARRequest request;
    request.prompt_text_tokens = {3};
    request.target_text_tokens = {7, 9};
    request.prompt_speech_tokens = {6560, 0};
    const std::vector<float> rows = build_cosyvoice3_ar_prompt(weights, request);
    EXPECT_EQ(rows, (std::vector<float>{6561, 6561, 3, 3, 7, 7, 9, 9, 6563, 6563, 6560, 6560, 0, 0}));

    struct Case {
        std::int64_t speech_rows;
        std::vector<std::int32_t> text;
        std::vector<std::int32_t> speech;
        const char* label;
    };
    for (const Case& c : std::vector<Case>{{6561, {1}, {}, "sos"},
                                           {6563, {1}, {}, "task"},
                                           {6761, {10}, {}, "text"},
                                           {6761, {1}, {-1}, "prompt speech"}}) {
        weights.speech_table = table(c.speech_rows, 2);
        request.target_text_tokens = c.text;
        request.prompt_speech_tokens = c.speech;
        EXPECT_EQ(failure_of([&] { build_cosyvoice3_ar_prompt(weights, request); }),
                  std::string("CosyVoice3 AR ") + c.label + " token is outside embedding table");
    }
}

TEST(CosyVoice3ARRuntimeTest, RequiresAssets) {
    EXPECT_EQ(failure_of([] {
                  CosyVoice3Qwen2ARRuntime(nullptr, execution(), 1u << 20, 1u << 20, assets::TensorStorageType::f32);
              }),
              "CosyVoice3 AR runtime requires assets");
}

}  // namespace
}  // namespace engine::models::cosyvoice3
