// The operation and unary-operation enumerations: ids, printed names and symbols.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ggml.h"

namespace {

// The position in the list is the operation id, counted from 0, so a name inserted in the middle
// shifts the ids of all names after it. The rows of the literal have no meaning of their own.
TEST(OpTable, HasAllOperationsInOrder) {
    const std::vector<std::string> names = {
        "NONE", "DUP", "ADD", "ADD_ID", "ADD1", "ACC", "SUB", "MUL", "DIV", "SQR", "SQRT", "LOG", "SIN", "COS",
        "SUM", "SUM_ROWS", "CUMSUM", "MEAN", "ARGMAX", "COUNT_EQUAL", "REPEAT", "REPEAT_BACK", "CONCAT",
        "SILU_BACK", "NORM", "RMS_NORM", "RMS_NORM_BACK", "GROUP_NORM", "L2_NORM", "MUL_MAT", "MUL_MAT_PACK4",
        "MUL_MAT_ID", "OUT_PROD", "SCALE", "SET", "CPY", "CONT", "RESHAPE", "VIEW", "PERMUTE", "TRANSPOSE",
        "GET_ROWS", "GET_ROWS_BACK", "SET_ROWS", "DIAG", "DIAG_MASK_INF", "DIAG_MASK_ZERO", "SOFT_MAX",
        "SOFT_MAX_BACK", "ROPE", "ROPE_BACK", "CLAMP", "CONV_TRANSPOSE_1D", "IM2COL", "IM2COL_FAST_1D",
        "IM2COL_BACK", "IM2COL_3D", "COL2IM_1D", "CONV_2D", "CONV_3D", "CONV_2D_DW", "CONV_TRANSPOSE_2D",
        "POOL_1D", "POOL_2D", "POOL_2D_BACK", "UPSCALE", "PAD", "PAD_REFLECT_1D", "ROLL", "ARANGE",
        "TIMESTEP_EMBEDDING", "ARGSORT", "TOP_K", "LEAKY_RELU", "TRI", "FILL", "FLASH_ATTN_EXT", "SAGE_ATTN2",
        "SAGE_ATTN2_I8", "FLASH_ATTN_BACK", "SSM_CONV", "SSM_SCAN", "WIN_PART", "WIN_UNPART", "GET_REL_POS",
        "ADD_REL_POS", "RWKV_WKV6", "GATED_LINEAR_ATTN", "RWKV_WKV7", "SOLVE_TRI", "GATED_DELTA_NET", "UNARY",
        "MAP_CUSTOM1", "MAP_CUSTOM2", "MAP_CUSTOM3", "CUSTOM", "CROSS_ENTROPY_LOSS", "CROSS_ENTROPY_LOSS_BACK",
        "OPT_STEP_ADAMW", "OPT_STEP_SGD", "GLU", "CONVROT_LINEAR", "ADD_SCALED", "RMS_NORM_SCALED", "MUL_MAT_ADD",
        "MUL_MAT_ADD_RELU", "IM2COL_ASYM", "CONV_3D_CONCAT_PAD_SPATIAL_GEMM", "RMS_NORM_CHANNELS",
        "RMS_NORM_CHANNELS_SILU", "RMS_NORM_CHANNELS_ADD_BIAS_SILU", "ROPE_INTERLEAVED_PAIRS", "MUL_MAT_ACC",
        "SNAKE_1D", "FLASH_ATTN_F16_HEAD40", "SSM_CONV_CAUSAL_SILU", "SSM_SCAN_MAMBA1",
    };
    // Both counts are fatal checks because the loop below indexes the list with ids up to the
    // library's count. With a larger enumeration the loop would read past the end of the vector.
    ASSERT_EQ(GGML_OP_COUNT, 117);
    ASSERT_EQ(names.size(), 117u);
    for (int op = 0; op < GGML_OP_COUNT; ++op) {
        // The expected side is a std::string, so this compares text even though the library
        // returns a C string.
        EXPECT_EQ(ggml_op_name(static_cast<ggml_op>(op)), names[op]) << "op " << op;
    }
    // Two C strings need the STREQ form, since EXPECT_EQ would compare their addresses. Id 30
    // comes directly after MUL_MAT at 29.
    EXPECT_STREQ(ggml_op_name(static_cast<ggml_op>(30)), "MUL_MAT_PACK4");
}

// The test above goes from number to name and never uses an enumerator. This one fixes the
// enumerators themselves, so the enumeration and the name table cannot drift apart unnoticed at
// these ids.
TEST(OpTable, AddedEnumeratorsSitAtTheirIds) {
    const std::vector<std::pair<ggml_op, int>> ids = {
        {GGML_OP_MUL_MAT_PACK4, 30}, {GGML_OP_IM2COL_FAST_1D, 54}, {GGML_OP_COL2IM_1D, 57},
        {GGML_OP_SAGE_ATTN2, 77}, {GGML_OP_SAGE_ATTN2_I8, 78}, {GGML_OP_GLU, 100},
        {GGML_OP_CONVROT_LINEAR, 101}, {GGML_OP_ADD_SCALED, 102}, {GGML_OP_RMS_NORM_SCALED, 103},
        {GGML_OP_MUL_MAT_ADD, 104}, {GGML_OP_MUL_MAT_ADD_RELU, 105}, {GGML_OP_IM2COL_ASYM, 106},
        {GGML_OP_CONV_3D_CONCAT_PAD_SPATIAL_GEMM, 107}, {GGML_OP_RMS_NORM_CHANNELS, 108},
        {GGML_OP_RMS_NORM_CHANNELS_SILU, 109}, {GGML_OP_RMS_NORM_CHANNELS_ADD_BIAS_SILU, 110},
        {GGML_OP_ROPE_INTERLEAVED_PAIRS, 111}, {GGML_OP_MUL_MAT_ACC, 112}, {GGML_OP_SNAKE_1D, 113},
        {GGML_OP_FLASH_ATTN_F16_HEAD40, 114}, {GGML_OP_SSM_CONV_CAUSAL_SILU, 115}, {GGML_OP_SSM_SCAN_MAMBA1, 116},
    };
    for (const auto& [op, id] : ids) {
        // The cast makes this a comparison of two ints, and the printed name tells which
        // enumerator moved.
        EXPECT_EQ(static_cast<int>(op), id) << ggml_op_name(op);
    }
}

TEST(OpTable, AddedOperationsHaveTheirSymbols) {
    // Ids are written as plain numbers, so the symbol table is checked by position and not through
    // the enumerators. Id 100 is missing here because GLU is compared by enumerator at the end of
    // the test.
    const std::vector<std::pair<int, std::string>> symbols = {
        {30, "X*Y"},
        {54, "im2col(x)"},
        {57, "col2im_1d(x)"},
        {77, "sage_attn2(q, k, v)"},
        {78, "sage_attn2_i8(q_i8, k_i8, v, q_scale, k_scale)"},
        {101, "convrot_linear(weight_i8, input, weight_scale, bias)"},
        {102, "a*scale+b"},
        {103, "rms_norm(x)*scale"},
        {104, "a*b+bias"},
        {105, "relu(a*b+bias)"},
        {106, "im2col_asym(x)"},
        {107, "conv_3d_concat_pad_spatial_gemm(x)"},
        {108, "rms_norm_channels(x)"},
        {109, "rms_norm_channels_silu(x)"},
        {110, "rms_norm_channels_add_bias_silu(x)"},
        {111, "rope_interleaved_pairs(even, odd, cos, sin)"},
        {112, "mul_mat_acc(a, b, acc)"},
        {113, "snake_1d(a, alpha)"},
        {114, "flash_attn_f16_head40(q, k, v)"},
        {115, "ssm_conv_causal_silu(x, w, bias)"},
        {116, "ssm_scan_mamba1(state, x, projected, A, ids, dt_w, dt_bias, D, gate)"},
    };
    for (const auto& [id, symbol] : symbols) {
        EXPECT_EQ(ggml_op_symbol(static_cast<ggml_op>(id)), symbol) << "op " << id;
    }
    // the standard neighbours keep theirs
    EXPECT_STREQ(ggml_op_symbol(GGML_OP_MUL_MAT_ID), "X[i]*Y");
    // These sit right beside added entries: MUL_MAT_ID is 31 after 30, IM2COL_BACK 55 after 54,
    // FLASH_ATTN_BACK 79 after 78, and GLU 100 before 101. A symbol left out or doubled in the
    // table would show up here as a shift by one.
    EXPECT_STREQ(ggml_op_symbol(GGML_OP_IM2COL_BACK), "im2col_back(x)");
    EXPECT_STREQ(ggml_op_symbol(GGML_OP_FLASH_ATTN_BACK), "flash_attn_back(x)");
    EXPECT_STREQ(ggml_op_symbol(GGML_OP_GLU), "glu(x)");
}

TEST(OpTable, UnaryOperations) {
    const std::vector<std::string> names = {
        "ABS", "SGN", "NEG", "STEP", "TANH", "ELU", "RELU", "SIGMOID", "GELU", "GELU_QUICK", "SILU", "HARDSWISH",
        "HARDSIGMOID", "EXP", "EXPM1", "SOFTPLUS", "GELU_ERF", "XIELU", "FLOOR", "CEIL", "ROUND", "TRUNC",
        "ROUND_BF16", "RSQRT",
    };
    // A fatal check, so that the loop does not run past the 24 names when the enumeration grows.
    ASSERT_EQ(GGML_UNARY_OP_COUNT, 24);
    for (int op = 0; op < GGML_UNARY_OP_COUNT; ++op) {
        EXPECT_EQ(ggml_unary_op_name(static_cast<ggml_unary_op>(op)), names[op]);
    }
    // The last two enumerators are also pinned by number. The loop would not notice two
    // enumerators trading places while the name table stayed as it was.
    EXPECT_EQ(GGML_UNARY_OP_ROUND_BF16, 22);
    EXPECT_EQ(GGML_UNARY_OP_RSQRT, 23);
    EXPECT_EQ(GGML_GLU_OP_COUNT, 6);
}

}  // namespace
