/*
 * Runs a pickle's opcodes on a small stack machine and yields its state dict as a tree of plain
 * values. The parse loop finds a handler for each opcode byte; handlers push values, gather those
 * above a mark into containers, or store and fetch them by memo id. Storage descriptors and tensor
 * rebuild calls become records of class, key, offset, shape and strides, without any weight data.
 * Values are shared by reference between stack, memo and containers, so a container held elsewhere
 * is copied before it changes. The loop ends once the STOP handler sets the result, and malformed
 * input throws.
 */
#include "engine/assets/torch_pickle_reader.h"

#include <stdexcept>
#include <utility>

namespace engine::assets {

namespace {

// One accepted module and name pair, and the tag that stands for it. Matching yields this tag
// alone; nothing is imported or looked up by name.
struct GlobalName {
    std::string_view module;
    std::string_view name;
    TorchGlobal global;
};

constexpr std::array<GlobalName, 5> k_globals{{
    {"collections", "OrderedDict", TorchGlobal::ordered_dict},
    {"torch._utils", "_rebuild_tensor_v2", TorchGlobal::rebuild_tensor},
    {"torch", "FloatStorage", TorchGlobal::float_storage},
    {"torch", "HalfStorage", TorchGlobal::half_storage},
    {"torch", "BFloat16Storage", TorchGlobal::bfloat16_storage},
}};

// Real state dicts nest a handful of levels; the cap also keeps the recursive release of
// a value off the end of the stack.
constexpr std::uint32_t k_max_depth = 64;
// Every value the machine makes or copies is charged; a well-formed pickle makes at most
// about one per opcode byte, so this leaves ample room while copies of copies cannot
// multiply memory far beyond the pickle's own size.
constexpr std::size_t k_values_per_byte = 4;
// A fixed allowance on top of the per-byte one, so that tiny pickles are not cramped: 1000 bytes
// may charge 4 * 1000 + 65536 = 69536 values.
constexpr std::size_t k_base_values = 1 << 16;

// Being noreturn lets classify_global end on a call to it without a return value, and lets callers
// treat the code after a failed check as unreachable.
[[noreturn]] void fail(const std::string& message) {
    throw std::runtime_error("torch .bin pickle " + message);
}

bool is_kind(const PickleRef& value, PickleKind kind) {
    return value->kind == kind;
}

}  // namespace

// Both parts must match exactly, and a global outside the table ends the parse as soon as it is
// named, even if nothing would have used it.
TorchGlobal classify_global(std::string_view module, std::string_view name) {
    for (const GlobalName& known : k_globals) {
        if (known.module == module && known.name == name) {
            return known.global;
        }
    }
    fail("references an unsupported global: " + std::string(module) + "." + std::string(name));
}

PickleReader::PickleReader(std::span<const std::uint8_t> pickle)
    : pickle_(pickle), value_budget_(k_values_per_byte * pickle.size() + k_base_values) {}

// Maps an opcode byte to its member function. The table is built on the first call and shared by
// all readers; a null slot marks an opcode that parse refuses.
const std::array<PickleReader::Handler, 256>& PickleReader::handlers() {
    static const std::array<Handler, 256> table = [] {
        struct Row {
            std::uint8_t byte;
            Handler handler;
        };
        const Row rows[] = {
            {0x80, &PickleReader::op_proto},         {0x95, &PickleReader::op_frame},
            {0x28, &PickleReader::op_mark},          {0x29, &PickleReader::op_empty_tuple},
            {0x74, &PickleReader::op_tuple},         {0x85, &PickleReader::op_tuple1},
            {0x86, &PickleReader::op_tuple2},        {0x87, &PickleReader::op_tuple3},
            {0x5d, &PickleReader::op_empty_list},    {0x7d, &PickleReader::op_empty_dict},
            {0x4e, &PickleReader::op_none},          {0x88, &PickleReader::op_newtrue},
            {0x89, &PickleReader::op_newfalse},      {0x4a, &PickleReader::op_binint},
            {0x4b, &PickleReader::op_binint1},       {0x4d, &PickleReader::op_binint2},
            {0x8a, &PickleReader::op_long1},         {0x58, &PickleReader::op_binunicode},
            {0x8c, &PickleReader::op_short_binunicode}, {0x63, &PickleReader::op_global},
            {0x93, &PickleReader::op_stack_global},  {0x71, &PickleReader::op_binput},
            {0x72, &PickleReader::op_long_binput},   {0x68, &PickleReader::op_binget},
            {0x6a, &PickleReader::op_long_binget},   {0x61, &PickleReader::op_append},
            {0x65, &PickleReader::op_appends},       {0x73, &PickleReader::op_setitem},
            {0x75, &PickleReader::op_setitems},      {0x51, &PickleReader::op_binpersid},
            {0x52, &PickleReader::op_reduce},        {0x62, &PickleReader::op_build},
            {0x30, &PickleReader::op_pop},           {0x2e, &PickleReader::op_stop},
        };
        // The braces null every slot, which parse depends on to recognise bytes without a row.
        std::array<Handler, 256> handlers{};
        for (const Row& row : rows) {
            handlers[row.byte] = row.handler;
        }
        return handlers;
    }();
    return table;
}

// Runs until a handler sets result_, which op_stop does; bytes after STOP are not looked at.
// position_ is moved past the opcode before the call, so a handler's first read starts at its
// argument.
PickleRef PickleReader::parse() {
    while (!result_) {
        if (position_ >= pickle_.size()) {
            fail("ended without a STOP opcode");
        }
        const std::uint8_t opcode = pickle_[position_++];
        const Handler handler = handlers()[opcode];
        if (handler == nullptr) {
            fail("uses an unsupported opcode: " + std::to_string(opcode));
        }
        (this->*handler)();
    }
    return result_;
}

// The one place where arguments of known length are bounds-checked. position_ never exceeds the
// pickle's size, so the subtraction cannot wrap, whereas position_ + count could for a huge count.
// The span points into the pickle and copies nothing.
std::span<const std::uint8_t> PickleReader::read_bytes(std::size_t count) {
    if (count > pickle_.size() - position_) {
        fail("is truncated");
    }
    const std::span<const std::uint8_t> bytes = pickle_.subspan(position_, count);
    position_ += count;
    return bytes;
}

std::uint8_t PickleReader::read_u8() {
    return read_bytes(1)[0];
}

// Little-endian: bytes 0x34 0x12 give 0x1234.
std::uint16_t PickleReader::read_u16() {
    const std::span<const std::uint8_t> b = read_bytes(2);
    return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}

std::uint32_t PickleReader::read_u32() {
    const std::span<const std::uint8_t> b = read_bytes(4);
    // Each byte is widened before its shift, since a top byte of 0x80 or more moved up 24 places
    // would not fit in a signed int.
    return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
           (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
}

// Reads the newline-terminated text used by op_global. The newline is consumed but not returned,
// and a line that runs to the end of the pickle without one counts as truncated.
std::string PickleReader::read_line() {
    std::size_t end = position_;
    while (end < pickle_.size() && pickle_[end] != '\n') {
        ++end;
    }
    if (end == pickle_.size()) {
        fail("is truncated");
    }
    std::string line(reinterpret_cast<const char*>(pickle_.data() + position_), end - position_);
    position_ = end + 1;
    return line;
}

// The total only grows: dropping a value gives nothing back. The budget therefore limits the work
// done over the whole parse, not the number of values alive at once.
void PickleReader::charge(std::size_t values) {
    values_charged_ += values;
    if (values_charged_ > value_budget_) {
        fail("holds too many values");
    }
}

// Handlers create new values through here so that each is charged; the copy in top_for_change
// charges for itself.
PickleRef PickleReader::make(PickleKind kind) {
    charge(1);
    auto value = std::make_shared<PickleValue>();
    value->kind = kind;
    return value;
}

void PickleReader::push(PickleRef value) {
    stack_.push_back(std::move(value));
}

PickleRef PickleReader::pop() {
    if (stack_.empty()) {
        fail("stack underflow");
    }
    // Moving out of the slot, rather than copying, leaves the reference count unchanged.
    // top_for_change relies on that count to tell whether a value is shared.
    PickleRef value = std::move(stack_.back());
    stack_.pop_back();
    return value;
}

// A mark is the stack height at the time it was set. With a dict at the bottom, a mark of 1 and
// then a key and a value pushed, this returns {key, value} in push order and leaves the dict on
// top.
std::vector<PickleRef> PickleReader::pop_to_mark() {
    if (marks_.empty()) {
        fail("mark underflow");
    }
    const std::size_t mark = marks_.back();
    marks_.pop_back();
    // Values popped below the mark since it was set: the mark no longer lies in the stack.
    if (mark > stack_.size()) {
        fail("stack underflow");
    }
    std::vector<PickleRef> values(std::make_move_iterator(stack_.begin() + static_cast<std::ptrdiff_t>(mark)),
                                  std::make_move_iterator(stack_.end()));
    // The moved-from slots hold null references, and dropping them here keeps nulls off the stack.
    stack_.resize(mark);
    return values;
}

// Gives a container that may be changed in place. If the memo or another container also holds it,
// the stack slot gets its own copy and the other holder keeps the value as it was. This also
// prevents cycles: a list appended to itself is shared at that moment, so the copy receives the
// old list.
PickleValue& PickleReader::top_for_change(PickleKind kind, const char* wrong_kind_message) {
    if (stack_.empty() || !is_kind(stack_.back(), kind)) {
        fail(wrong_kind_message);
    }
    PickleRef& top = stack_.back();
    if (top.use_count() > 1) {
        // The copy is shallow but duplicates the whole item vector, so its length is charged
        // before the memory is taken. Later changes find an unshared value and cost no further
        // copy.
        charge(1 + top->items.size());
        top = std::make_shared<PickleValue>(*top);
    }
    return *top;
}

// Adds members at the end and keeps the container's depth at least one above its deepest member. A
// member of depth 63 makes the container 64, and that container can then not be put into another.
// Depths stay correct afterwards because a container held by a parent is shared and so is copied
// before any change.
void PickleReader::adopt(PickleValue& container, std::vector<PickleRef> members) {
    for (PickleRef& member : members) {
        if (member->depth >= k_max_depth) {
            fail("nests values too deeply");
        }
        container.depth = std::max(container.depth, member->depth + 1);
        container.items.push_back(std::move(member));
    }
}

// Builds a tuple from the top count values in push order: with a, b, c on the stack and count 2,
// the result is a, (b, c). The height is checked first because the iterator arithmetic would
// otherwise start before the stack.
void PickleReader::push_tuple(std::size_t count) {
    if (stack_.size() < count) {
        fail("stack underflow");
    }
    std::vector<PickleRef> members(std::make_move_iterator(stack_.end() - static_cast<std::ptrdiff_t>(count)),
                                   std::make_move_iterator(stack_.end()));
    stack_.resize(stack_.size() - count);
    PickleRef tuple = make(PickleKind::tuple);
    adopt(*tuple, std::move(members));
    push(std::move(tuple));
}

void PickleReader::store_memo(std::uint32_t id) {
    if (stack_.empty()) {
        fail("put on an empty stack");
    }
    // Every memo slot costs memory whether used or not; a real pickle numbers its slots
    // from 0 and spends bytes on each, so no id can exceed what has been read.
    if (id >= position_) {
        fail("memo id is beyond the pickle read so far");
    }
    if (id >= memo_.size()) {
        // Skipped ids share a single none value, so a gap charges one value however wide it is;
        // the test above bounds its width. Storing id 5 into an empty memo fills 0 to 4 with none.
        const PickleRef none = make(PickleKind::none);
        memo_.resize(static_cast<std::size_t>(id) + 1, none);
    }
    // The value stays on the stack and is now shared with the memo, so its next change goes to a
    // copy.
    memo_[id] = stack_.back();
}

// No value is made here, but each fetch adds a stack slot and is charged for it. An id inside a
// gap yields none rather than failing.
void PickleReader::load_memo(std::uint32_t id) {
    if (id >= memo_.size()) {
        fail("get references an unknown memo id");
    }
    charge(1);
    push(memo_[id]);
}

// The protocol number is skipped; the handler table decides what is accepted.
void PickleReader::op_proto() {
    read_u8();
}

// The frame length is skipped too: frames help buffered reading, and here the whole pickle is
// already in memory.
void PickleReader::op_frame() {
    read_bytes(8);
}

// The mark is kept apart from the values, so marks nest through marks_ and the innermost one is
// used first.
void PickleReader::op_mark() {
    marks_.push_back(stack_.size());
}

void PickleReader::op_empty_tuple() {
    push(make(PickleKind::tuple));
}

void PickleReader::op_tuple() {
    std::vector<PickleRef> members = pop_to_mark();
    PickleRef tuple = make(PickleKind::tuple);
    adopt(*tuple, std::move(members));
    push(std::move(tuple));
}

void PickleReader::op_tuple1() {
    push_tuple(1);
}

void PickleReader::op_tuple2() {
    push_tuple(2);
}

void PickleReader::op_tuple3() {
    push_tuple(3);
}

void PickleReader::op_empty_list() {
    push(make(PickleKind::list));
}

void PickleReader::op_empty_dict() {
    push(make(PickleKind::dict));
}

void PickleReader::op_none() {
    push(make(PickleKind::none));
}

void PickleReader::op_newtrue() {
    PickleRef value = make(PickleKind::boolean);
    value->boolean = true;
    push(std::move(value));
}

void PickleReader::op_newfalse() {
    push(make(PickleKind::boolean));
}

void PickleReader::op_binint() {
    PickleRef value = make(PickleKind::integer);
    // The cast to a signed 32-bit value comes before widening, so bytes FF FF FF FF give -1 and
    // not 4294967295. The one-byte and two-byte forms below are unsigned.
    value->integer = static_cast<std::int32_t>(read_u32());
    push(std::move(value));
}

void PickleReader::op_binint1() {
    PickleRef value = make(PickleKind::integer);
    value->integer = read_u8();
    push(std::move(value));
}

void PickleReader::op_binint2() {
    PickleRef value = make(PickleKind::integer);
    value->integer = read_u16();
    push(std::move(value));
}

// Reads a little-endian two's complement integer of 0 to 8 bytes; a length of 0 means 0. Longer
// ones are refused even if their value would fit.
void PickleReader::op_long1() {
    const std::size_t length = read_u8();
    const std::span<const std::uint8_t> bytes = read_bytes(length);
    if (length > 8) {
        fail("integer does not fit in 64 bits");
    }
    std::uint64_t bits = 0;
    for (std::size_t i = 0; i < length; ++i) {
        bits |= static_cast<std::uint64_t>(bytes[i]) << (8 * i);
    }
    // Fills the upper bits when the last byte has its sign bit set: the single byte 0xFF becomes
    // all ones, which is -1, while FF 00 stays 255. Length 8 is left out because it has no bits to
    // fill and a shift by 64 is undefined.
    if (length > 0 && length < 8 && (bytes[length - 1] & 0x80) != 0) {
        bits |= ~std::uint64_t{0} << (8 * length);
    }
    PickleRef value = make(PickleKind::integer);
    value->integer = static_cast<std::int64_t>(bits);
    push(std::move(value));
}

void PickleReader::op_binunicode() {
    // The span is bounds-checked before the string is allocated, so a false length cannot request
    // more memory than the pickle has bytes.
    const std::span<const std::uint8_t> bytes = read_bytes(read_u32());
    PickleRef value = make(PickleKind::string);
    value->text.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    push(std::move(value));
}

void PickleReader::op_short_binunicode() {
    const std::span<const std::uint8_t> bytes = read_bytes(read_u8());
    PickleRef value = make(PickleKind::string);
    value->text.assign(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    push(std::move(value));
}

void PickleReader::op_global() {
    const std::string module = read_line();
    const std::string name = read_line();
    PickleRef value = make(PickleKind::global);
    value->global = classify_global(module, name);
    push(std::move(value));
}

void PickleReader::op_stack_global() {
    // The module was pushed before the name, so the name comes off first.
    const PickleRef name = pop();
    const PickleRef module = pop();
    PickleRef value = make(PickleKind::global);
    value->global = classify_global(module->text, name->text);
    push(std::move(value));
}

void PickleReader::op_binput() {
    store_memo(read_u8());
}

void PickleReader::op_long_binput() {
    store_memo(read_u32());
}

void PickleReader::op_binget() {
    load_memo(read_u8());
}

void PickleReader::op_long_binget() {
    load_memo(read_u32());
}

void PickleReader::op_append() {
    // The value has to come off first, as the list lies directly beneath it.
    PickleRef value = pop();
    PickleValue& list = top_for_change(PickleKind::list, "append without a list");
    std::vector<PickleRef> members;
    members.push_back(std::move(value));
    adopt(list, std::move(members));
}

// Popping to the mark uncovers the list that the members belong to. An empty run is allowed and
// adds nothing.
void PickleReader::op_appends() {
    std::vector<PickleRef> members = pop_to_mark();
    adopt(top_for_change(PickleKind::list, "appends without a list"), std::move(members));
}

// Key and value go into items as two neighbouring entries, the layout that op_stop and the record
// builder walk in steps of two. Equal keys are not merged.
void PickleReader::op_setitem() {
    PickleRef value = pop();
    PickleRef key = pop();
    PickleValue& dict = top_for_change(PickleKind::dict, "setitem without a dict");
    std::vector<PickleRef> members;
    members.push_back(std::move(key));
    members.push_back(std::move(value));
    adopt(dict, std::move(members));
}

void PickleReader::op_setitems() {
    std::vector<PickleRef> members = pop_to_mark();
    adopt(top_for_change(PickleKind::dict, "setitems without a dict"), std::move(members));
}

// Turns PyTorch's persistent id tuple into a storage value: item 1 is the storage class, item 2
// the key that names the archive member, item 4 the element count. Items 0 and 3 are not examined.
void PickleReader::op_binpersid() {
    const PickleRef id = pop();
    const std::vector<PickleRef>& items = id->items;
    if (!is_kind(id, PickleKind::tuple) || items.size() < 5 || !is_kind(items[1], PickleKind::global) ||
        !is_kind(items[2], PickleKind::string) || !is_kind(items[4], PickleKind::integer)) {
        fail("has an unexpected storage descriptor");
    }
    PickleRef storage = make(PickleKind::storage);
    storage->global = items[1]->global;
    storage->text = items[2]->text;
    storage->integer = items[4]->integer;
    // One descriptor can be fetched from the memo many times, and each use copies the key text
    // again. Long texts are therefore charged in units of a value's size.
    charge(storage->text.size() / sizeof(PickleValue));
    push(std::move(storage));
}

// Stands in for a call by recognising two globals and building their results directly. The
// arguments lie above the callable, so they are popped first.
void PickleReader::op_reduce() {
    const PickleRef arguments = pop();
    const PickleRef callable = pop();
    if (!is_kind(callable, PickleKind::global)) {
        fail("reduce on a non-global callable");
    }
    switch (callable->global) {
        case TorchGlobal::ordered_dict:
            // The arguments are ignored and an empty dict is pushed; later setitem opcodes fill
            // it.
            push(make(PickleKind::dict));
            return;
        case TorchGlobal::rebuild_tensor:
            push_tensor(*arguments);
            return;
        default:
            fail("reduce on an unsupported callable");
    }
}

// The first four arguments are storage, offset in elements, sizes and strides; further ones are
// ignored. The checks come before the tensor is made, and later code relies on them: the offset
// and sizes are cast to unsigned, and strides are indexed by dimension.
void PickleReader::push_tensor(const PickleValue& arguments) {
    const std::vector<PickleRef>& items = arguments.items;
    if (arguments.kind != PickleKind::tuple || items.size() < 4 || !is_kind(items[0], PickleKind::storage) ||
        !is_kind(items[1], PickleKind::integer) || !is_kind(items[2], PickleKind::tuple) ||
        !is_kind(items[3], PickleKind::tuple)) {
        fail("has an unexpected tensor descriptor");
    }
    if (items[1]->integer < 0) {
        fail("tensor storage offset is negative");
    }
    const std::vector<PickleRef>& sizes = items[2]->items;
    const std::vector<PickleRef>& strides = items[3]->items;
    for (const PickleRef& size : sizes) {
        if (!is_kind(size, PickleKind::integer) || size->integer < 0) {
            fail("tensor shape is not a non-negative integer");
        }
    }
    for (const PickleRef& stride : strides) {
        if (!is_kind(stride, PickleKind::integer)) {
            fail("tensor stride is not integral");
        }
    }
    if (sizes.size() != strides.size()) {
        fail("tensor stride does not match its shape");
    }
    // The same shape tuple may be fetched from the memo again and again; its copies count.
    charge(sizes.size() + strides.size() + items[0]->text.size() / sizeof(PickleValue));
    PickleRef tensor = make(PickleKind::tensor);
    // The tensor copies what it needs and holds no references to other values, so it adds no
    // nesting. Here integer is the storage offset and text the storage key.
    tensor->global = items[0]->global;
    tensor->text = items[0]->text;
    tensor->integer = items[1]->integer;
    for (const PickleRef& size : sizes) {
        tensor->shape.push_back(size->integer);
    }
    for (const PickleRef& stride : strides) {
        tensor->strides.push_back(stride->integer);
    }
    push(std::move(tensor));
}

// Drops the state and leaves the object it was meant for on top. For a state dict this discards
// attributes such as _metadata, which are not needed to find tensors.
void PickleReader::op_build() {
    pop();
}

void PickleReader::op_pop() {
    pop();
}

// Settles what counts as the state dict. A lone tensor is wrapped in a dict under the name
// "tensor"; a dict is taken as it is unless it has a "state_dict" entry that is itself a dict. Any
// other root fails.
void PickleReader::op_stop() {
    PickleRef root = pop();
    if (is_kind(root, PickleKind::tensor)) {
        PickleRef state_dict = make(PickleKind::dict);
        PickleRef key = make(PickleKind::string);
        key->text = "tensor";
        state_dict->items.push_back(std::move(key));
        state_dict->items.push_back(std::move(root));
        result_ = std::move(state_dict);
        return;
    }
    if (!is_kind(root, PickleKind::dict)) {
        fail("did not produce a state dict");
    }
    const std::vector<PickleRef>& items = root->items;
    for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
        if (is_kind(items[i], PickleKind::string) && items[i]->text == "state_dict" &&
            is_kind(items[i + 1], PickleKind::dict)) {
            // The first matching entry wins, and the rest of the outer dict, such as optimizer
            // state or an epoch number, is dropped. Without this step those entries would be
            // refused later as non-tensors.
            result_ = items[i + 1];
            return;
        }
    }
    result_ = std::move(root);
}

}  // namespace engine::assets
