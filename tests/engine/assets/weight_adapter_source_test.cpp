/*
 * Checks a tensor source that lays adapter updates and replacements over a base model and serves
 * the merged values as float reads, raw bytes or ggml uploads. The tests build a small in-memory
 * base with model(), wrap it through make_weight_adapter_source, and compare the result with
 * merges computed here by hand. Comparisons are mostly exact, so the order of float operations in
 * the reference code matters. Upload tests create their ggml tensors first, allocate them
 * together, and then let the source fill them. Later tests count base reads to observe the cache,
 * and capture log lines to observe when the summaries appear.
 */
#include "engine/assets/weight_adapter_source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "engine/debug/logging.h"
#include "ggml-backend.h"
#include "tests/engine/assets/assets_test_support.h"
#include "tests/engine/debug/log_capture.h"

namespace engine::assets {
namespace {

using assets_test::error_of;
using assets_test::f32_bytes;
using assets_test::MemoryTensorSource;

// A memory source that counts its float reads, to see when the adapter source reads the base.
class CountingSource final : public TensorSource {
public:
    // Shares ownership of the inner source, so a test can keep its own pointer to the counter
    // while the adapter source holds another.
    explicit CountingSource(std::shared_ptr<MemoryTensorSource> inner) : inner_(std::move(inner)) {}
    using TensorSource::require_f32;
    const std::filesystem::path& source_path() const override { return inner_->source_path(); }
    bool has_tensor(std::string_view name) const override { return inner_->has_tensor(name); }
    TensorMetadata require_metadata(std::string_view name) const override { return inner_->require_metadata(name); }
    std::vector<TensorMetadata> tensors() const override { return inner_->tensors(); }
    RawTensorData require_tensor_data(std::string_view name) const override { return inner_->require_tensor_data(name); }
    // The using declaration above keeps the other require_f32 overloads of TensorSource visible,
    // since an override with this name would otherwise hide them. Reads through optional_f32 or
    // require_tensor_data leave the counter as it is.
    std::vector<float> require_f32(std::string_view name, const ExpectedShape& expected) const override {
        ++reads;
        return inner_->require_f32(name, expected);
    }
    std::optional<std::vector<float>> optional_f32(std::string_view name, const ExpectedShape& expected) const override {
        return inner_->optional_f32(name, expected);
    }
    std::int64_t require_i64_scalar(std::string_view name) const override { return inner_->require_i64_scalar(name); }

    // Mutable because the overrides are const, and atomic so that counting stays well defined if
    // several threads read at once.
    mutable std::atomic<int> reads{0};

private:
    std::shared_ptr<MemoryTensorSource> inner_;
};

// Rounds a float to BF16 and widens it again. A value that is already BF16 comes back unchanged,
// so comparing x with bf(x) tells whether x is representable in that type.
float bf(float value) {
    return ggml_bf16_to_fp32(ggml_fp32_to_bf16(value));
}

const std::vector<float> k_base = assets_test::ramp(12, 0.5f);  // w [3, 4]
const std::vector<float> k_a = assets_test::ramp(8, 0.11f);     // A [2, 4]
// Row-major, one row per output row and one column per rank. The zero is row 1, column 0, which
// makes the accumulate branch of the reference take its skip path.
const std::vector<float> k_b{0.5f, -1.25f, 0.0f, 2.0f, 1.5f, 0.75f};  // B [3, 2], one zero

// The merges written out element by element, exactly as the merge modes define them.
std::vector<float> reference_low_rank(WeightMergeMode mode, float scale) {
    // Accumulate mode adds onto this copy in place, while the delta modes overwrite each element
    // from k_base.
    std::vector<float> out = k_base;
    for (int i = 0; i < 3; ++i) {
        for (int k = 0; k < 4; ++k) {
            if (mode == WeightMergeMode::accumulate) {
                for (int j = 0; j < 2; ++j) {
                    // Accumulate folds the scale into the coefficient before multiplying by A. For
                    // scale 0.5, i = 0 and j = 1 this gives 0.5 * -1.25 = -0.625. Scaling at the
                    // end instead could round differently and break the exact comparison.
                    const float c = scale * k_b[i * 2 + j];
                    // With finite A values, a zero coefficient adds nothing, so skipping it leaves
                    // an equal result.
                    if (c != 0.0f) {
                        out[i * 4 + k] = std::fma(c, k_a[j * 4 + k], out[i * 4 + k]);
                    }
                }
                continue;
            }
            // The delta modes sum the unscaled product first, with one rounding per rank step
            // through fma, and apply the scale once afterwards.
            float d = 0.0f;
            for (int j = 0; j < 2; ++j) {
                d = std::fma(k_b[i * 2 + j], k_a[j * 4 + k], d);
            }
            const float base = k_base[i * 4 + k];
            // delta_bf16 rounds twice, first the scaled delta and then its sum with the base. The
            // base value itself enters the sum unrounded, so rounding it here as well would change
            // the expected bits.
            out[i * 4 + k] = mode == WeightMergeMode::delta_f32 ? base + scale * d : bf(bf(scale * d) + base);
        }
    }
    return out;
}

// Builds a fresh base on each call, so a test may alter its own copy without touching the others.
// Here w is the low-rank target, k the Kronecker target stored in BF16, norm the tensor for
// replacements, and bias a tensor that passes through.
std::shared_ptr<MemoryTensorSource> model() {
    auto base = std::make_shared<MemoryTensorSource>();
    base->add("w", "F32", {3, 4}, f32_bytes(k_base));
    base->add("k", "BF16", {6, 2}, assets_test::bf16_bytes(assets_test::ramp(12, 0.25f)));
    base->add("norm", "F32", {2, 3}, f32_bytes(std::vector<float>(6, 1.0f)));
    base->add("bias", "F32", {4}, f32_bytes({1, 2, 3, 4}));
    return base;
}

// The integers after the factors are rank 2, input width 4 and output width 3. They have to agree
// with the value counts, 2 * 4 for A and 3 * 2 for B, and with the [3, 4] shape of w.
WeightAdapter low_rank_adapter(WeightMergeMode mode, float scale = 0.5f) {
    WeightAdapter adapter;
    adapter.updates["w"] = WeightUpdate{LowRankWeightUpdate{k_a, k_b, 2, 4, 3}, scale, mode};
    return adapter;
}

// Tests each result in two ways: exactly against the reference loop, and approximately against a
// plain double product that does not share the reference's rounding steps.
TEST(WeightAdapterSource, LowRankUpdatesEqualTheReferenceMergeInEveryMode) {
    for (const WeightMergeMode mode : {WeightMergeMode::accumulate, WeightMergeMode::delta_f32, WeightMergeMode::delta_bf16}) {
        const TensorSourcePtr source = make_weight_adapter_source(model(), low_rank_adapter(mode), "test", false);
        const std::vector<float> merged = source->require_f32("w", {3, 4});
        // Vector equality allows no tolerance, so the merge must perform its float operations with
        // the same rounding as the reference.
        EXPECT_EQ(merged, reference_low_rank(mode, 0.5f)) << int(mode);
        for (std::size_t i = 0; i < merged.size(); ++i) {
            // base + scale · B·A, whatever the rounding of the mode.
            double delta = 0.0;
            for (std::size_t j = 0; j < 2; ++j) {
                // The flat index i splits into row i / 4 and column i % 4. For i = 6 that is row
                // 1, column 2, so the sum is k_b[2] * k_a[2] + k_b[3] * k_a[6].
                delta += double(k_b[i / 4 * 2 + j]) * k_a[j * 4 + i % 4];
            }
            // BF16 keeps just 8 significant bits, so that mode gets a much wider tolerance than
            // the two float modes.
            EXPECT_NEAR(merged[i], k_base[i] + 0.5 * delta, mode == WeightMergeMode::delta_bf16 ? 2e-2 : 1e-6);
            if (mode == WeightMergeMode::delta_bf16) {
                // The last step of this mode is a rounding to BF16, so rounding once more must
                // change nothing.
                EXPECT_EQ(merged[i], bf(merged[i]));
            }
        }
    }
}

// The Kronecker product of [2, 2] and [3, 1] has shape [6, 2], which is the shape of k.
TEST(WeightAdapterSource, KroneckerUpdatesAddScaledProducts) {
    const std::vector<float> w1{1.5f, -2.0f, 0.25f, 3.0f};  // [2, 2]
    const std::vector<float> w2{0.5f, -1.0f, 2.0f};         // [3, 1]
    const std::vector<float> base = assets_test::ramp(12, 0.25f);
    for (const WeightMergeMode mode : {WeightMergeMode::delta_f32, WeightMergeMode::delta_bf16}) {
        WeightAdapter adapter;
        adapter.updates["k"] = WeightUpdate{KroneckerWeightUpdate{w1, w2, 2, 2, 3, 1}, 0.75f, mode};
        const TensorSourcePtr source = make_weight_adapter_source(model(), adapter, "test", false);
        const std::vector<float> merged = source->require_f32("k", std::nullopt);
        // The base tensor k is held in BF16, so the merge starts from rounded values. Using the
        // original ramp here would compare against numbers the source never sees.
        const std::vector<float> stored = assets_test::bf16_rounded(base);
        ASSERT_EQ(merged.size(), 12u);
        for (std::size_t r = 0; r < 6; ++r) {
            for (std::size_t c = 0; c < 2; ++c) {
                // Quotients pick the w1 entry and remainders the w2 entry. For r = 4 and c = 1
                // that is w1[3] = 3 times w2[1] = -1, so p = -3 and the scaled delta is -2.25.
                const float p = w1[(r / 3) * 2 + c / 1] * w2[(r % 3) * 1 + c % 1];
                const float b = stored[r * 2 + c];
                const float expected = mode == WeightMergeMode::delta_bf16 ? bf(bf(0.75f * p) + b) : b + 0.75f * p;
                EXPECT_EQ(merged[r * 2 + c], expected) << r << "," << c;
            }
        }
    }
}

// Puts an updated, a replaced and an untouched tensor behind one source, to show that each name
// takes its own path.
TEST(WeightAdapterSource, ServesReplacementsAndPassesEverythingElseThrough) {
    WeightAdapter adapter = low_rank_adapter(WeightMergeMode::delta_f32);
    const std::vector<float> norm{1, 2, 3, 4, 5, 6};
    adapter.replacements["norm"] = WeightReplacement{{2, 3}, norm};
    auto base = model();
    const TensorSourcePtr source = make_weight_adapter_source(base, adapter, "test", false);

    EXPECT_EQ(source->require_f32("norm", {2, 3}), norm);
    EXPECT_EQ(source->require_f32("bias", {4}), (std::vector<float>{1, 2, 3, 4}));
    // Tensors without an adapter entry still have their expected shape checked.
    EXPECT_EQ(error_of([&] { source->require_f32("bias", {2, 2}); }), "tensor shape mismatch for bias");
    // [12] holds as many values as [3, 4] but is refused, so the dimensions are compared and not
    // the element count.
    EXPECT_EQ(error_of([&] { source->require_f32("w", {12}); }), "tensor shape mismatch for w");
    // An unknown name gives an empty optional here instead of an error.
    EXPECT_FALSE(source->optional_f32("nothing", std::nullopt).has_value());
    // Optional reads go through the merge too; returning plain base values here would silently
    // drop the adapter.
    EXPECT_EQ(*source->optional_f32("w", std::nullopt), reference_low_rank(WeightMergeMode::delta_f32, 0.5f));

    // Metadata stays the base's, while the data come as F32.
    base->add("w", "BF16", {3, 4}, assets_test::bf16_bytes(k_base));
    const TensorSourcePtr bf16_base = make_weight_adapter_source(base, adapter, "test", false);
    // The metadata dtype can differ from the dtype of the bytes served. Code that decodes the
    // bytes must use the dtype in RawTensorData.
    EXPECT_EQ(bf16_base->require_metadata("w").dtype, "BF16");
    const RawTensorData raw = bf16_base->require_tensor_data("w");
    EXPECT_EQ(raw.dtype, "F32");
    EXPECT_EQ(raw.shape, (std::vector<std::int64_t>{3, 4}));
    // Twelve values take 48 bytes as F32. The BF16 base tensor would take 24.
    EXPECT_EQ(raw.data.size(), 12 * sizeof(float));
    const RawTensorData replaced = source->require_tensor_data("norm");
    EXPECT_EQ(replaced.dtype, "F32");
    EXPECT_EQ(replaced.data, f32_bytes(norm));
    EXPECT_EQ(source->require_tensor_data("bias").data, f32_bytes({1, 2, 3, 4}));
}

// Covers construction alone: the empty adapter shortcut, the null base, and the checks on each
// entry, all before a tensor is read.
TEST(WeightAdapterSource, EmptyAdaptersReturnTheBaseAndConstructionChecksEveryEntry) {
    const TensorSourcePtr base = model();
    // Compares the pointers, so an empty adapter must give back the very same object and add no
    // wrapper.
    EXPECT_EQ(make_weight_adapter_source(base, WeightAdapter{}, "test", false), base);
    // A null base is refused even with an empty adapter, so the shortcut for empty adapters must
    // not return it.
    EXPECT_EQ(error_of([] { make_weight_adapter_source(nullptr, WeightAdapter{}, "test", false); }),
              "weight adapter requires a base tensor source");

    const auto with_update = [](WeightUpdate update, std::string name = "w") {
        WeightAdapter adapter;
        adapter.updates[name] = std::move(update);
        return adapter;
    };
    const auto with_replacement = [](WeightReplacement replacement) {
        WeightAdapter adapter;
        adapter.replacements["norm"] = std::move(replacement);
        return adapter;
    };
    // 2^40 is valid by itself, but the product of two such dimensions is 2^80 and does not fit 64
    // bits. A size check that multiplied without regard to overflow could wrap around.
    const std::int64_t huge = std::int64_t{1} << 40;
    // Examples of the rules: B with 4 output rows and rank 2 needs 8 values but k_b has 6; a [3,
    // 1] factor needs 3 values but gets 2; factors [2, 1] and [1, 2] give [2, 2], not the [6, 2]
    // of k. A replacement must match in both value count and shape, so [6] fails for norm although
    // its count is right.
    const struct {
        WeightAdapter adapter;
        std::string error;
    } cases[] = {
        {with_update({LowRankWeightUpdate{k_a, k_b, 2, 4, 3}, NAN}), "adapter scale is not finite: w"},
        {with_update({LowRankWeightUpdate{k_a, k_b, 2, 4, 4}, 1.0f}), "adapter A/B dimensions or values mismatch for w"},
        {with_update({LowRankWeightUpdate{{}, {}, 0, 4, 3}, 1.0f}), "adapter A/B dimensions or values mismatch for w"},
        {with_update({LowRankWeightUpdate{k_a, k_b, 2, 4, 3}, 1.0f}, "bias"), "tensor shape mismatch for bias"},
        {with_update({KroneckerWeightUpdate{{1}, {1, 2}, 1, 1, 3, 1}, 1.0f}, "k"),
         "adapter LoKr dimensions or values mismatch for k"},
        {with_update({KroneckerWeightUpdate{{1, 2}, {1, 2}, 2, 1, 1, 2}, 1.0f}, "k"), "tensor shape mismatch for k"},
        {with_update({KroneckerWeightUpdate{{1}, {1}, huge, huge, huge, huge}, 1.0f}, "k"),
         "adapter LoKr dimensions or values mismatch for k"},
        {with_replacement({{2, 3}, {1, 2, 3, 4, 5}}), "override value count mismatch for norm"},
        {with_replacement({{6}, {1, 2, 3, 4, 5, 6}}), "tensor shape mismatch for norm"},
        {with_update({LowRankWeightUpdate{k_a, k_b, 2, 4, 3}, 1.0f}, "missing"), "missing tensor: missing"},
    };
    for (const auto& c : cases) {
        // Nothing is read from the returned source, so the error has to come from the construction
        // call.
        EXPECT_EQ(error_of([&] { make_weight_adapter_source(base, c.adapter, "test", false); }), c.error);
    }
}

class AdapterUploadTest : public testing::Test {
protected:
    // Reads the contents back through the backend call instead of following the data pointer. The
    // tensor must have been allocated beforehand.
    std::vector<std::uint8_t> bytes_of(const ggml_tensor* tensor) const {
        std::vector<std::uint8_t> bytes(ggml_nbytes(tensor));
        ggml_backend_tensor_get(tensor, bytes.data(), 0, bytes.size());
        return bytes;
    }

    // Tensors are requested from this helper first and then allocated together, before any upload
    // or read back.
    assets_test::CpuTensors tensors_;
};

TEST_F(AdapterUploadTest, UploadsMergedValuesAndChecksTheGivenDims) {
    WeightAdapter adapter = low_rank_adapter(WeightMergeMode::delta_f32);
    adapter.replacements["norm"] = WeightReplacement{{2, 3}, {1, 2, 3, 4, 5, 6}};
    const TensorSourcePtr source = make_weight_adapter_source(model(), adapter, "test", false);
    ggml_tensor* w16 = tensors_.tensor(GGML_TYPE_F16, {3, 4});
    ggml_tensor* w32 = tensors_.tensor(GGML_TYPE_F32, {3, 4});
    ggml_tensor* norm = tensors_.tensor(GGML_TYPE_F32, {2, 3});
    ggml_tensor* bias = tensors_.tensor(GGML_TYPE_F16, {4});
    // Comes after the last tensor request and before the first upload, because an upload needs
    // memory behind its destination.
    tensors_.allocate();

    const std::vector<float> merged = reference_low_rank(WeightMergeMode::delta_f32, 0.5f);
    source->set_backend_tensor(w16, "w", TensorStorageType::f16, {3, 4});
    // The merge is computed in floats and converted to F16 afterwards, so the expected bytes are
    // the converted reference values.
    EXPECT_EQ(bytes_of(w16), assets_test::f16_bytes(merged));
    source->set_backend_f32_tensor(w32, "w", {3, 4});
    EXPECT_EQ(bytes_of(w32), f32_bytes(merged));
    source->set_backend_tensor(norm, "norm", TensorStorageType::f32, {2, 3});
    EXPECT_EQ(bytes_of(norm), f32_bytes({1, 2, 3, 4, 5, 6}));
    // bias has no adapter entry, yet its F32 values must still be converted to the F16 type of the
    // destination.
    source->set_backend_tensor(bias, "bias", TensorStorageType::f16, {4});
    EXPECT_EQ(bytes_of(bias), assets_test::f16_bytes({1, 2, 3, 4}));

    // A trailing dimension of 1 leaves the element count at 12 but still counts as a different
    // shape.
    EXPECT_EQ(error_of([&] { source->set_backend_tensor(w32, "w", TensorStorageType::f32, {3, 4, 1}); }),
              "tensor shape mismatch for w");
    EXPECT_EQ(error_of([&] { source->set_backend_tensor(norm, "norm", TensorStorageType::f32, {6}); }),
              "tensor shape mismatch for norm");
    // Empty dims report a rank error and not a shape mismatch, so the rank is checked first. The
    // upper limit of 4 is the number of dimensions a ggml tensor can have.
    EXPECT_EQ(error_of([&] { source->set_backend_tensor(w32, "w", TensorStorageType::f32, {}); }),
              "tensor rank must be between 1 and 4: w");
    EXPECT_EQ(error_of([&] { source->set_backend_tensor(w32, "w", TensorStorageType::f32, {1, 1, 1, 3, 4}); }),
              "tensor rank must be between 1 and 4: w");
    // Every storage type given here must already be resolved.
    EXPECT_EQ(error_of([&] { source->set_backend_tensor(bias, "bias", TensorStorageType::native, {4}); }),
              "native tensor storage type must be resolved before creating a ggml tensor");
}

// Uses the read counter to tell a served cache entry from a new merge, since the uploaded bytes
// look the same in both cases.
TEST_F(AdapterUploadTest, CachedUploadsSkipTheMergeUntilTheTypeChanges) {
    auto counting = std::make_shared<CountingSource>(model());
    const TensorSourcePtr source =
        make_weight_adapter_source(counting, low_rank_adapter(WeightMergeMode::delta_f32), "test", true);
    ggml_tensor* first = tensors_.tensor(GGML_TYPE_F16, {3, 4});
    ggml_tensor* second = tensors_.tensor(GGML_TYPE_F16, {3, 4});
    ggml_tensor* as_f32 = tensors_.tensor(GGML_TYPE_F32, {3, 4});
    ggml_tensor* wrong_size = tensors_.tensor(GGML_TYPE_F32, {4, 4});
    tensors_.allocate();

    source->set_backend_tensor(first, "w", TensorStorageType::f16, {3, 4});
    EXPECT_EQ(counting->reads, 1);
    // Same name and same type, other destination: the count stays at 1, so the bytes come from the
    // earlier upload without touching the base.
    source->set_backend_tensor(second, "w", TensorStorageType::f16, {3, 4});
    EXPECT_EQ(counting->reads, 1);
    EXPECT_EQ(bytes_of(second), bytes_of(first));
    // F16 bytes cannot give back the exact F32 values, so a change of type needs a new merge and
    // the count goes to 2.
    source->set_backend_tensor(as_f32, "w", TensorStorageType::f32, {3, 4});
    EXPECT_EQ(counting->reads, 2);
    EXPECT_EQ(bytes_of(as_f32), f32_bytes(reference_low_rank(WeightMergeMode::delta_f32, 0.5f)));
    // The destination holds 4 * 4 floats, 64 bytes, while the merged tensor has 48. Cached bytes
    // must not skip this check.
    EXPECT_EQ(error_of([&] { source->set_backend_tensor(wrong_size, "w", TensorStorageType::f32, {3, 4}); }),
              "backend tensor storage mismatch for w");
    // Here the shape fits but the destination is F16 while F32 is requested.
    EXPECT_EQ(error_of([&] { source->set_backend_tensor(first, "w", TensorStorageType::f32, {3, 4}); }),
              "backend tensor storage mismatch for w");
    // Both refused uploads left the base unread.
    EXPECT_EQ(counting->reads, 2);

    // Without the cache every upload merges again.
    auto uncached_base = std::make_shared<CountingSource>(model());
    const TensorSourcePtr uncached =
        make_weight_adapter_source(uncached_base, low_rank_adapter(WeightMergeMode::delta_f32), "test", false);
    uncached->set_backend_tensor(first, "w", TensorStorageType::f16, {3, 4});
    uncached->set_backend_tensor(second, "w", TensorStorageType::f16, {3, 4});
    EXPECT_EQ(uncached_base->reads, 2);
}

class AdapterTimingTest : public AdapterUploadTest {
protected:
    void SetUp() override {
        // Clears logging state left by earlier tests before the capture goes in.
        debug::reset_logging();
        capture_.install();
    }
    // TearDown runs before the fixture's members are destroyed, so logging is reset while capture_
    // still exists.
    void TearDown() override { debug::reset_logging(); }

    // Lines whose key starts with label + suffix prefix, key and value only.
    std::vector<std::string> lines_with(const std::string& key_prefix) {
        std::vector<std::string> found;
        // Held for the whole scan, because the vector of lines must not grow while it is being
        // walked.
        std::lock_guard lock(capture_.mutex);
        for (const auto& line : capture_.lines) {
            const std::size_t at = line.text.find("] " + key_prefix);
            if (at != std::string::npos) {
                // Cuts from just after "] " up to the next space. In "[t] mt.x 5" the match is at
                // 2, the key starts at 4 and the space is at 8, so the length is 8 - 2 - 2 = 4 and
                // the result is "mt.x". If no space follows, the length is huge and substr stops
                // at the end of the line.
                found.push_back(line.text.substr(at + 2, line.text.find(' ', at + 2) - at - 2));
            }
        }
        return found;
    }

    debug::testing::LogCapture capture_;
};

// A summary is held back until each tensor it covers has been served once, and repeated reads must
// not write it again.
TEST_F(AdapterTimingTest, WritesEachSummaryOnceWhenEveryAdaptedTensorWasServed) {
    WeightAdapter adapter = low_rank_adapter(WeightMergeMode::delta_f32);
    adapter.updates["k"] = WeightUpdate{KroneckerWeightUpdate{{1, 2, 3, 4}, {1, 1, 1}, 2, 2, 3, 1}, 1.0f,
                                        WeightMergeMode::delta_f32};
    adapter.replacements["norm"] = WeightReplacement{{2, 3}, {1, 2, 3, 4, 5, 6}};
    const TensorSourcePtr source = make_weight_adapter_source(model(), adapter, "gguf.lora", false);

    // w is one of two updated tensors, so no decoder line may appear yet.
    source->require_f32("w", std::nullopt);
    EXPECT_TRUE(lines_with("gguf.lora.decoder").empty());
    // A raw data read counts as serving k just as a float read does, and it completes the merge
    // summary.
    source->require_tensor_data("k");
    const std::vector<std::string> merge_keys{"gguf.lora.decoder_base_read_ms", "gguf.lora.decoder_merge_compute_ms",
                                              "gguf.lora.decoder_merge_ms", "gguf.lora.decoder_merge_tensors",
                                              "gguf.lora.decoder_merge_values"};
    // The prefix would also match the decoder_upload keys, so this equality shows that host reads
    // leave the upload summary unwritten. The order of the keys is fixed as well.
    EXPECT_EQ(lines_with("gguf.lora.decoder"), merge_keys);
    source->require_f32("w", std::nullopt);
    EXPECT_EQ(lines_with("gguf.lora.decoder"), merge_keys);

    // norm is the sole replacement, so one read completes its group and brings out the export and
    // upload lines together.
    source->require_f32("norm", std::nullopt);
    EXPECT_EQ(lines_with("gguf.lora.override"),
              (std::vector<std::string>{"gguf.lora.override_export_ms", "gguf.lora.override_export_tensors",
                                        "gguf.lora.override_export_values", "gguf.lora.override_upload_ms",
                                        "gguf.lora.override_upload_tensors", "gguf.lora.override_upload_values"}));

    ggml_tensor* w = tensors_.tensor(GGML_TYPE_F32, {3, 4});
    ggml_tensor* k = tensors_.tensor(GGML_TYPE_F32, {6, 2});
    tensors_.allocate();
    // Uploads are tracked apart from host reads: both tensors were read above, yet the upload
    // summary still waits for k.
    source->set_backend_tensor(w, "w", TensorStorageType::f32, {3, 4});
    EXPECT_TRUE(lines_with("gguf.lora.decoder_upload").empty());
    source->set_backend_tensor(k, "k", TensorStorageType::f32, {6, 2});
    EXPECT_EQ(lines_with("gguf.lora.decoder_upload"),
              (std::vector<std::string>{"gguf.lora.decoder_upload_ms", "gguf.lora.decoder_upload_tensors",
                                        "gguf.lora.decoder_upload_values"}));
}

// Readers on several threads share the counters: the summary is still written exactly
// once, with every merge counted, and cached uploads stay consistent.
TEST_F(AdapterTimingTest, ConcurrentReadersShareCountersAndCache) {
    WeightAdapter adapter = low_rank_adapter(WeightMergeMode::delta_f32);
    adapter.updates["k"] = WeightUpdate{KroneckerWeightUpdate{{1, 2, 3, 4}, {1, 1, 1}, 2, 2, 3, 1}, 1.0f,
                                        WeightMergeMode::delta_f32};
    const TensorSourcePtr source = make_weight_adapter_source(model(), adapter, "mt", true);
    constexpr int k_threads = 8;
    constexpr int k_rounds = 20;
    std::vector<ggml_tensor*> destinations;
    for (int t = 0; t < k_threads; ++t) {
        // Each thread writes to its own destination, which leaves the source as the shared object
        // under test.
        destinations.push_back(tensors_.tensor(GGML_TYPE_F16, {3, 4}));
    }
    // Allocation is finished before the first thread starts, so the threads do not change
    // tensors_.
    tensors_.allocate();
    const std::vector<float> expected = reference_low_rank(WeightMergeMode::delta_f32, 0.5f);
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < k_threads; ++t) {
        // t is captured by value because the loop goes on changing it. The other captures are
        // references, which stay valid since the threads are joined within this function.
        threads.emplace_back([&, t] {
            for (int round = 0; round < k_rounds; ++round) {
                // Mismatches are counted in an atomic and checked after the join.
                if (source->require_f32("w", std::nullopt) != expected) {
                    ++wrong;
                }
                source->require_f32("k", std::nullopt);
                source->set_backend_tensor(destinations[static_cast<std::size_t>(t)], "w", TensorStorageType::f16, {3, 4});
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong, 0);
    // There were 160 reads of w and as many of k, but the summary must appear one time.
    EXPECT_EQ(lines_with("mt.decoder_merge_tensors").size(), 1u);
    EXPECT_EQ(lines_with("mt.decoder_base_read_ms").size(), 1u);
    for (ggml_tensor* destination : destinations) {
        EXPECT_EQ(bytes_of(destination), assets_test::f16_bytes(expected));
    }
}

}  // namespace
}  // namespace engine::assets
