/*
 * Checks the causal-mask helpers at two levels: functions that return mask values as half-float
 * bit patterns, and writers that put such values into ggml tensors. Expected masks are spelled out
 * as rows of V and H and compared bit for bit, so no float tolerance is involved. The tensor tests
 * declare tensors without data in MaskTensors, allocate them together, and only then write and
 * read back. Refused arguments are matched against their messages, and the writers must also leave
 * the target tensor unchanged.
 */
#include "engine/modules/attention/causal_masks.h"

#include <gtest/gtest.h>

#include "tests/engine/modules/module_test_support.h"

namespace engine::modules {
namespace {

using namespace testing;

constexpr std::uint16_t V = 0x0000;  // visible
constexpr std::uint16_t H = 0xFC00;  // hidden (-inf)

using Bits = std::vector<std::uint16_t>;

// The arguments are the step count and the first position, so (3, 7) gives 7, 8, 9. A start of
// zero is valid, but a count of zero is refused.
TEST(CausalMasksTest, PositionIdsCountFromTheStart) {
    EXPECT_EQ(decoder_position_ids(3, 7), (std::vector<std::int32_t>{7, 8, 9}));
    EXPECT_EQ(decoder_position_ids(1, 0), (std::vector<std::int32_t>{0}));
    expect_error([] { decoder_position_ids(0, 7); }, "qwen_position_ids requires positive step count");
}

// Ties the two constants to ggml's own conversion. The other tests compare raw bits, so they would
// mean nothing if zero or minus infinity were encoded differently.
TEST(CausalMasksTest, MaskBitsAreF16ZeroAndMinusInfinity) {
    EXPECT_EQ(ggml_fp32_to_fp16(0.0f), V);
    EXPECT_EQ(ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity()), H);
}

// In a prefill block, row r shows columns 0 to r, and the block is repeated for each batch entry.
// A suffix mask puts the prefix columns in front: 2 steps after a prefix of 3 give rows of 5,
// where the first hides only the last column and the second hides nothing. With no prefix, the
// suffix mask must equal the prefill mask.
TEST(CausalMasksTest, PrefillAndSuffixRows) {
    const Bits block = {V, H, H, V, V, H, V, V, V};
    Bits twice = block;
    twice.insert(twice.end(), block.begin(), block.end());
    EXPECT_EQ(causal_prefill_mask_values(2, 3), twice);
    EXPECT_EQ(causal_suffix_mask_values(1, 2, 3), (Bits{V, V, V, V, H, V, V, V, V, V}));
    EXPECT_EQ(causal_suffix_mask_values(2, 3, 0), twice);
}

TEST(CausalMasksTest, ValueBuildersRefuseBadSizes) {
    struct Case {
        std::function<void()> call;
        const char* message;
    };
    // Each call has one bad size among valid ones. For the prefix the limit is below zero, because
    // an empty prefix is valid and is used in the test above.
    const Case cases[] = {
        {[] { causal_prefill_mask_values(0, 3); }, "qwen_causal_prefill_mask_values requires positive batch size"},
        {[] { causal_prefill_mask_values(1, 0); }, "qwen_causal_prefill_mask_values requires positive step count"},
        {[] { causal_suffix_mask_values(0, 2, 3); }, "qwen_causal_suffix_mask_values requires positive batch size"},
        {[] { causal_suffix_mask_values(1, -1, 3); }, "qwen_causal_suffix_mask_values requires positive step count"},
        {[] { causal_suffix_mask_values(1, 2, -1); }, "qwen_causal_suffix_mask_values requires non-negative prefix steps"},
    };
    for (const Case& c : cases) {
        expect_error(c.call, c.message);
    }
}

// Mask tensors in a CPU back-end buffer, read back as bits.
class MaskTensors {
public:
    // Must be called before allocate(), since the context reserves no data and a later tensor
    // would have no buffer behind it. The context owns the tensor, so the pointer is valid only as
    // long as this object.
    ggml_tensor* make(ggml_type type, std::int64_t elements) {
        ggml_tensor* t = ggml_new_tensor_1d(ctx_.get(), type, elements);
        tensors_.push_back(t);
        return t;
    }
    // One buffer is allocated for the tensors made in the context so far. Until this has run they
    // have a shape and type but no storage, so they can't be written or read.
    void allocate() { buffer_.reset(ggml_backend_alloc_ctx_tensors(ctx_.get(), backend_.get())); }

    // Reads count 16-bit values from the start of the tensor, so it suits F16 tensors and count
    // must not exceed their element count.
    static Bits bits(const ggml_tensor* t, std::size_t count) {
        Bits values(count);
        ggml_backend_tensor_get(t, values.data(), 0, count * sizeof(std::uint16_t));
        return values;
    }

private:
    // Members are destroyed in reverse order, so the buffer goes before the context that describes
    // its tensors and before the back end that allocated it.
    core::BackendPtr backend_ = core::init_backend({core::BackendType::cpu, 0, 1, ""});
    // The context holds tensor descriptions only, with room for about 16 of them. A test that
    // needs more must raise this size.
    core::GgmlContextPtr ctx_{ggml_init({.mem_size = 16 * ggml_tensor_overhead(), .mem_buffer = nullptr, .no_alloc = true})};
    core::BackendBufferPtr buffer_;
    std::vector<ggml_tensor*> tensors_;
};

// For visible 2 and slot 2 the first two columns and column 2 are open, giving V V V H. The
// batched writer must repeat that row for each batch entry, which is why the expected row is
// doubled.
TEST(CausalMasksTest, CachedStepMaskShowsTheVisiblePrefixAndTheCurrentSlot) {
    MaskTensors tensors;
    ggml_tensor* row = tensors.make(GGML_TYPE_F16, 4);
    ggml_tensor* rows = tensors.make(GGML_TYPE_F16, 2 * 4);
    ggml_tensor* prefill = tensors.make(GGML_TYPE_F16, 2 * 3 * 3);
    tensors.allocate();
    struct Case {
        std::int64_t visible, slot;
        Bits expected;
    };
    const Case cases[] = {
        {0, 0, {V, H, H, H}},
        {2, 2, {V, V, V, H}},
        {1, 3, {V, H, H, V}},  // a slot past the valid history hides what lies between
        {4, 1, {V, V, V, V}},  // everything visible: the slot changes nothing
    };
    // Shared by all cases and by both writers, so each call must overwrite what the previous one
    // left in it.
    Bits scratch;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.visible) + " " + std::to_string(c.slot));
        write_decoder_cached_step_mask(row, scratch, 4, c.visible, c.slot);
        EXPECT_EQ(MaskTensors::bits(row, 4), c.expected);
        write_decoder_batched_cached_step_mask(rows, scratch, 2, 4, c.visible, c.slot);
        Bits both = c.expected;
        both.insert(both.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(MaskTensors::bits(rows, 8), both);
        EXPECT_EQ(scratch, both);
        // A later step reuses the scratch it has grown: no allocation.
        const std::uint16_t* grown = scratch.data();
        // The batched call left 8 values in the scratch and this row needs 4, so the vector can
        // keep its storage. An unchanged data pointer shows that it did.
        write_decoder_cached_step_mask(row, scratch, 4, c.visible, c.slot);
        EXPECT_EQ(scratch.data(), grown);
    }
    // Two batch entries of 3 by 3 make the 18 elements the tensor was given.
    write_causal_prefill_mask(prefill, 2, 3);
    EXPECT_EQ(MaskTensors::bits(prefill, 18), causal_prefill_mask_values(2, 3));
}

TEST(CausalMasksTest, WritersRefuseBadArgumentsBeforeUploading) {
    MaskTensors tensors;
    ggml_tensor* row = tensors.make(GGML_TYPE_F16, 4);
    ggml_tensor* f32 = tensors.make(GGML_TYPE_F32, 4);
    ggml_tensor* short_row = tensors.make(GGML_TYPE_F16, 3);
    tensors.allocate();
    Bits scratch;
    struct Case {
        std::function<void()> call;
        const char* message;
    };
    // A visible prefix of 4 in 4 steps is allowed, so the case with prefix 4 and slot 4 fails on
    // the slot, while prefix 5 fails on the prefix. The size cases need more than the 4 elements
    // of the row: 2 times 4 is 8, and a 3-step prefill is 9. The F32 prefill case uses 2 steps,
    // which would fit, so only the type can be refused.
    const Case cases[] = {
        {[&] { write_decoder_cached_step_mask(nullptr, scratch, 4, 0, 0); }, "write_qwen_cached_step_mask requires a tensor"},
        {[&] { write_decoder_cached_step_mask(row, scratch, 0, 0, 0); },
         "write_qwen_cached_step_mask requires positive step count"},
        {[&] { write_decoder_cached_step_mask(row, scratch, 4, 5, 0); },
         "write_qwen_cached_step_mask visible prefix is out of range"},
        {[&] { write_decoder_cached_step_mask(row, scratch, 4, -1, 0); },
         "write_qwen_cached_step_mask visible prefix is out of range"},
        {[&] { write_decoder_cached_step_mask(row, scratch, 4, 4, 4); },
         "write_qwen_cached_step_mask current slot is out of range"},
        {[&] { write_decoder_cached_step_mask(row, scratch, 4, 0, -1); },
         "write_qwen_cached_step_mask current slot is out of range"},
        {[&] { write_decoder_cached_step_mask(f32, scratch, 4, 0, 0); }, "write_qwen_cached_step_mask requires an F16 tensor"},
        {[&] { write_decoder_cached_step_mask(short_row, scratch, 4, 0, 0); },
         "write_qwen_cached_step_mask tensor is smaller than the mask"},
        {[&] { write_decoder_batched_cached_step_mask(nullptr, scratch, 1, 4, 0, 0); },
         "write_qwen_batched_cached_step_mask requires a tensor"},
        {[&] { write_decoder_batched_cached_step_mask(row, scratch, 0, 4, 0, 0); },
         "write_qwen_batched_cached_step_mask requires positive batch size"},
        {[&] { write_decoder_batched_cached_step_mask(row, scratch, 1, 0, 0, 0); },
         "write_qwen_batched_cached_step_mask requires positive step count"},
        {[&] { write_decoder_batched_cached_step_mask(row, scratch, 1, 4, 5, 0); },
         "write_qwen_batched_cached_step_mask visible prefix is out of range"},
        {[&] { write_decoder_batched_cached_step_mask(row, scratch, 1, 4, 0, 4); },
         "write_qwen_batched_cached_step_mask current slot is out of range"},
        {[&] { write_decoder_batched_cached_step_mask(f32, scratch, 1, 4, 0, 0); },
         "write_qwen_batched_cached_step_mask requires an F16 tensor"},
        {[&] { write_decoder_batched_cached_step_mask(row, scratch, 2, 4, 0, 0); },
         "write_qwen_batched_cached_step_mask tensor is smaller than the mask"},
        {[&] { write_causal_prefill_mask(nullptr, 1, 2); }, "write_qwen_causal_prefill_mask requires a tensor"},
        {[&] { write_causal_prefill_mask(row, 1, 0); }, "qwen_causal_prefill_mask_values requires positive step count"},
        {[&] { write_causal_prefill_mask(f32, 1, 2); }, "write_qwen_causal_prefill_mask requires an F16 tensor"},
        {[&] { write_causal_prefill_mask(row, 1, 3); }, "write_qwen_causal_prefill_mask tensor is smaller than the mask"},
    };
    // Nothing has been written to the row yet, so its contents are compared with this snapshot and
    // not with a fixed value.
    const Bits untouched = MaskTensors::bits(row, 4);
    for (const Case& c : cases) {
        expect_error(c.call, c.message);
    }
    EXPECT_EQ(MaskTensors::bits(row, 4), untouched);
}

}  // namespace
}  // namespace engine::modules
