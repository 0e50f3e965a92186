#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace engine::assets {

// The only globals a checkpoint pickle may name. The interpreter never calls anything;
// it recognises these by name and builds plain values from them.
enum class TorchGlobal : std::uint8_t {
    ordered_dict,
    rebuild_tensor,
    float_storage,
    half_storage,
    bfloat16_storage,
};

// "collections.OrderedDict", "torch._utils._rebuild_tensor_v2" and the Float, Half and
// BFloat16 storage classes of "torch"; anything else throws
// "torch .bin pickle references an unsupported global: <module>.<name>".
TorchGlobal classify_global(std::string_view module, std::string_view name);

enum class PickleKind : std::uint8_t { none, integer, boolean, string, tuple, list, global, storage, tensor, dict };

struct PickleValue;
// Values are shared while nobody changes them: copying one (memo, stack) shares it, and a
// shared list or dict is copied before it is appended to, so every copy behaves as a deep
// copy without costing one.
using PickleRef = std::shared_ptr<PickleValue>;

// One value of the pickle machine; only the members of its kind are used.
struct PickleValue {
    PickleKind kind = PickleKind::none;
    bool boolean = false;
    // A global, or the storage class of a storage or tensor.
    TorchGlobal global = TorchGlobal::ordered_dict;
    // An integer; a storage's element count; a tensor's storage offset in elements.
    std::int64_t integer = 0;
    // A string's bytes; the storage key of a storage or tensor.
    std::string text;
    // Tuple, list, or dict as key, value, key, value, ... in insertion order.
    std::vector<PickleRef> items;
    std::vector<std::int64_t> shape;
    std::vector<std::int64_t> strides;
    // 1 for a value without members, else one more than its deepest member.
    std::uint32_t depth = 1;
};

// Runs the subset of pickle opcodes that a saved state dict uses and returns the state
// dict: the root dict, its dict under "state_dict" when it has one, or a one-entry dict
// {"tensor": root} for a bare tensor. Anything outside the subset throws a
// "torch .bin pickle ..." message. Malformed input never reads outside the pickle or the
// stacks, and the memory it can claim is bounded by its length: memo ids beyond the bytes
// read so far, values nested deeper than 64, and copying far more values than the pickle
// holds are refused.
class PickleReader {
public:
    explicit PickleReader(std::span<const std::uint8_t> pickle);

    PickleRef parse();

private:
    using Handler = void (PickleReader::*)();
    static const std::array<Handler, 256>& handlers();

    std::uint8_t read_u8();
    std::uint16_t read_u16();
    std::uint32_t read_u32();
    std::span<const std::uint8_t> read_bytes(std::size_t count);
    std::string read_line();

    PickleRef make(PickleKind kind);
    void push(PickleRef value);
    PickleRef pop();
    std::vector<PickleRef> pop_to_mark();
    // The top value, copied first when anything else shares it, so it may be changed.
    PickleValue& top_for_change(PickleKind kind, const char* wrong_kind_message);
    void adopt(PickleValue& container, std::vector<PickleRef> members);
    void charge(std::size_t values);
    void store_memo(std::uint32_t id);
    void load_memo(std::uint32_t id);

    void op_proto();
    void op_frame();
    void op_mark();
    void op_empty_tuple();
    void op_tuple();
    void op_tuple1();
    void op_tuple2();
    void op_tuple3();
    void op_empty_list();
    void op_empty_dict();
    void op_none();
    void op_newtrue();
    void op_newfalse();
    void op_binint();
    void op_binint1();
    void op_binint2();
    void op_long1();
    void op_binunicode();
    void op_short_binunicode();
    void op_global();
    void op_stack_global();
    void op_binput();
    void op_long_binput();
    void op_binget();
    void op_long_binget();
    void op_append();
    void op_appends();
    void op_setitem();
    void op_setitems();
    void op_binpersid();
    void op_reduce();
    void op_build();
    void op_pop();
    void op_stop();
    void push_tuple(std::size_t count);
    void push_tensor(const PickleValue& arguments);

    std::span<const std::uint8_t> pickle_;
    std::size_t position_ = 0;
    std::vector<PickleRef> stack_;
    std::vector<std::size_t> marks_;
    std::vector<PickleRef> memo_;
    std::size_t values_charged_ = 0;
    std::size_t value_budget_ = 0;
    PickleRef result_;
};

}  // namespace engine::assets
