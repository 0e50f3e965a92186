/*
 * Expands a weight stored as packed 4-bit codes into floats. Decoding starts from the JSON quant
 * state, whose shape and block sizes determine how large the code and scale tensors must be. Two
 * lookups follow: 8-bit codes become one scale per block, then 4-bit codes become map entries
 * multiplied by their block's scale. Sizes are compared before the loops that index by them, so
 * those loops carry no bounds checks of their own.
 */
#include "engine/assets/bnb_nf4_weight.h"

#include <array>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "engine/assets/tensor_element_count.h"
#include "engine/assets/tensor_storage_type.h"
#include "engine/io/json.h"

namespace engine::assets {

namespace {

// Tried in this order; the quant state is an auxiliary tensor too.
constexpr std::array<std::string_view, 5> k_auxiliary_suffixes{".absmax", ".nested_absmax", ".nested_quant_map",
                                                               ".quant_map", k_bnb_nf4_quant_state_suffix};

[[noreturn]] void fail(std::string message) {
    throw std::runtime_error(std::move(message));
}

std::string quant_state_name(std::string_view weight_name) {
    return std::string(weight_name) + std::string(k_bnb_nf4_quant_state_suffix);
}

std::vector<std::uint8_t> read_u8(const TensorSource& source, const std::string& name) {
    RawTensorData raw = source.require_tensor_data(name);
    if (lower_ascii(raw.dtype) != "u8") {
        fail("BNB NF4 tensor dtype mismatch for " + name);
    }
    // A member of a local is not moved implicitly on return, so without std::move the whole byte
    // buffer would be copied.
    return std::move(raw.data);
}

std::vector<float> read_f32(const TensorSource& source, const std::string& name) {
    const RawTensorData raw = source.require_tensor_data(name);
    if (lower_ascii(raw.dtype) != "f32") {
        fail("BNB NF4 tensor dtype mismatch for " + name);
    }
    // A trailing partial float would make the copy below write past the vector, whose length is
    // rounded down.
    if (raw.data.size() % sizeof(float) != 0) {
        fail("BNB NF4 F32 tensor byte size mismatch: " + name);
    }
    std::vector<float> values(raw.data.size() / sizeof(float));
    std::memcpy(values.data(), raw.data.data(), raw.data.size());
    return values;
}

// Rounds up without computing value + divisor - 1, which could wrap: 5 by 2 gives 2 + 1 = 3. The
// divisor must not be zero; callers pass 2 or a block size already checked to be at least 1.
std::uint64_t ceil_div(std::uint64_t value, std::uint64_t divisor) {
    return value / divisor + (value % divisor != 0 ? 1 : 0);
}

}  // namespace

bool has_bnb_nf4_quant_state(const TensorSource& source, std::string_view weight_name) {
    return source.has_tensor(quant_state_name(weight_name));
}

bool is_bnb_nf4_auxiliary_tensor(const TensorSource& source, std::string_view name) {
    for (const std::string_view suffix : k_auxiliary_suffixes) {
        // The strict size test keeps a tensor named just ".absmax" from counting as part of a
        // weight with an empty name. No suffix is the ending of another (".nested_absmax" ends in
        // "_absmax", not ".absmax"), so the first match decides.
        if (name.size() > suffix.size() && name.ends_with(suffix)) {
            const std::string_view weight = name.substr(0, name.size() - suffix.size());
            return source.has_tensor(weight) && has_bnb_nf4_quant_state(source, weight);
        }
    }
    return false;
}

BnbNf4QuantState read_bnb_nf4_quant_state(const TensorSource& source, std::string_view weight_name) {
    const std::string name = quant_state_name(weight_name);
    const std::vector<std::uint8_t> bytes = read_u8(source, name);
    const io::json::Value state =
        io::json::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    const std::string& quant_type = state.require("quant_type").as_string();
    const std::string& dtype = state.require("dtype").as_string();
    BnbNf4QuantState parsed;
    for (const long long dim : io::json::number_array_as<long long>(state.require("shape"))) {
        parsed.shape.push_back(dim);
    }
    parsed.blocksize = state.require("blocksize").as_i64();
    parsed.nested_blocksize = state.require("nested_blocksize").as_i64();
    parsed.nested_offset = state.require("nested_offset").as_f32();
    if (quant_type != "nf4") {
        fail("BNB quant_state is not NF4: " + name);
    }
    // Both sizes later serve as divisors and are cast to unsigned, so zero or a negative value has
    // to stop here.
    if (parsed.blocksize < 1 || parsed.nested_blocksize < 1) {
        fail("BNB NF4 quant_state contains invalid block sizes: " + name);
    }
    // The type is only checked, not kept in the result; decoding produces 32-bit floats whichever
    // of the three is named.
    if (dtype != "bfloat16" && dtype != "float16" && dtype != "float32") {
        fail("BNB NF4 quant_state contains unsupported dequant dtype: " + dtype);
    }
    return parsed;
}

std::vector<float> decode_bnb_nf4_weight(const TensorSource& source, std::string_view weight_name) {
    const std::string weight(weight_name);
    const BnbNf4QuantState state = read_bnb_nf4_quant_state(source, weight);
    // The logical shape comes from the quant state, because the stored tensor records only its
    // packed shape. Two codes share a byte, so 5 values need 3 bytes and a recorded shape of [3,
    // 1].
    const auto count = static_cast<std::uint64_t>(checked_element_count(weight, state.shape));
    const auto packed_count = static_cast<std::int64_t>(ceil_div(count, 2));
    if (source.require_metadata(weight).shape != std::vector<std::int64_t>{packed_count, 1}) {
        fail("BNB NF4 packed tensor shape mismatch: " + weight);
    }
    const std::vector<std::uint8_t> absmax = read_u8(source, weight + ".absmax");
    const std::vector<float> nested_absmax = read_f32(source, weight + ".nested_absmax");
    const std::vector<float> nested_quant_map = read_f32(source, weight + ".nested_quant_map");
    const std::vector<float> quant_map = read_f32(source, weight + ".quant_map");
    // With 256 and 16 entries, any byte and any 4-bit code is a valid index into its map.
    if (nested_quant_map.size() != 256 || quant_map.size() != 16) {
        fail("BNB NF4 quant maps have unexpected size: " + weight);
    }
    const auto nested_block = static_cast<std::uint64_t>(state.nested_blocksize);
    if (nested_absmax.size() != ceil_div(absmax.size(), nested_block)) {
        fail("BNB NF4 nested absmax length mismatch: " + weight);
    }
    std::vector<float> scales(absmax.size());
    for (std::size_t k = 0; k < absmax.size(); ++k) {
        // The scales are stored quantised too: code k selects a map entry, which is multiplied by
        // the absmax of its nested block and shifted by the offset. With a nested block size of
        // 256, code 300 uses nested_absmax[1]. The fma rounds once instead of twice.
        scales[k] = std::fma(nested_quant_map[absmax[k]], nested_absmax[k / nested_block], state.nested_offset);
    }
    const std::vector<std::uint8_t> packed = read_u8(source, weight);
    if (packed.size() != static_cast<std::uint64_t>(packed_count)) {
        fail("BNB NF4 packed byte count mismatch: " + weight);
    }
    const auto block = static_cast<std::uint64_t>(state.blocksize);
    // Guarantees a scale for every block, including a shorter last one: 130 values in blocks of 64
    // need 3 scales.
    if (scales.size() != ceil_div(count, block)) {
        fail("BNB NF4 absmax block count mismatch: " + weight);
    }
    std::vector<float> values(count);
    for (std::uint64_t j = 0; j < packed.size(); ++j) {
        const std::uint64_t even = 2 * j;
        // The high four bits hold the earlier value. Byte 0x2F at j = 3 gives value 6 from
        // quant_map[2] and value 7 from quant_map[15]. Each value finds its own block, so an odd
        // block size can split a byte between two scales.
        values[even] = quant_map[packed[j] >> 4] * scales[even / block];
        // With an odd count the low half of the last byte is padding, and writing it would run
        // past the end of values.
        if (even + 1 < count) {
            values[even + 1] = quant_map[packed[j] & 0x0F] * scales[(even + 1) / block];
        }
    }
    return values;
}

}  // namespace engine::assets
