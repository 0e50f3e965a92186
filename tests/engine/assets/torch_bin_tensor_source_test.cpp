/*
 * Tests the reader for PyTorch checkpoint archives, first on fixture files and then on archives
 * assembled in memory. In the second kind, pickle opcodes are joined into a string, wrapped with
 * raw storages into an uncompressed zip, written to a scratch directory and opened from there. A
 * refusal is compared by its exact message, which also shows which layer stopped the file: the zip
 * structure, the pickle, or the bounds of a tensor within its storage. Broken files are expected
 * to fail on opening, not on a later read.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/assets/open_tensor_source.h"
#include "engine/assets/torch_bin_tensor_source.h"
#include "engine/io/json.h"
#include "tests/engine/assets/assets_test_support.h"
#include "tests/engine/assets/torch_checkpoint_builder.h"

namespace {

namespace fs = std::filesystem;
namespace pk = assets_test::pk;
using assets_test::checkpoint;
using assets_test::error_of;
using assets_test::le;
using assets_test::stored_zip;
using engine::assets::open_tensor_source;
using engine::assets::open_torch_bin_tensor_source;
using engine::assets::TensorSourcePtr;
using Dims = std::vector<std::int64_t>;
using namespace std::string_literals;

const fs::path k_fixtures = fs::path(QUILLMARSH_FIXTURES_DIR) / "assets";

// The archive helpers take strings. Building from a byte range keeps embedded zero bytes, which a
// C string conversion would cut off.
std::string f32_storage(const std::vector<float>& values) {
    const std::vector<std::uint8_t> bytes = assets_test::f32_bytes(values);
    return std::string(bytes.begin(), bytes.end());
}

// Overwrites bytes in place, lowest byte first, and never changes the length: 0x0102 with width 2
// becomes 02 01. The caller must keep at + width within the string, as the indexing is unchecked.
void put_le(std::string& bytes, std::size_t at, std::uint32_t value, int width) {
    for (int i = 0; i < width; ++i) {
        bytes[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xff);
    }
}

void put_u16(std::string& bytes, std::size_t at, std::uint16_t value) {
    put_le(bytes, at, value, 2);
}

void put_u32(std::string& bytes, std::size_t at, std::uint32_t value) {
    put_le(bytes, at, value, 4);
}

class TorchBinTensorSourceTest : public io_test::ScratchDirectoryTest {
protected:
    // Returns the message of the failure, or "<no error>" when the file opens, so one comparison
    // serves both good and bad cases.
    std::string open_error(const std::string& bytes) const {
        const fs::path path = write("case.pt", bytes);
        return error_of([&] { open_torch_bin_tensor_source(path); });
    }
    // Goes through the general opener, so the choice of reader is tested as well. Every call uses
    // the same file name; the tests finish reading one source before they open the next.
    TensorSourcePtr open_bytes(const std::string& bytes) const { return open_tensor_source(write("ok.pt", bytes)); }
};

TEST(TorchBinFixtures, ReadBackWhatTorchWrote) {
    const engine::io::json::Value expected = engine::io::json::parse_file(k_fixtures / "torch_checkpoints.json");
    // Without this count, an expectation file with missing entries would let the loop pass while
    // checking less.
    ASSERT_EQ(expected.as_object().size(), 5u);
    for (const auto& [file, tensors] : expected.as_object()) {
        SCOPED_TRACE(file);
        const fs::path path = k_fixtures / file;
        const TensorSourcePtr source = open_tensor_source(path);
        EXPECT_EQ(source->source_path(), path);

        std::vector<std::string> names;
        for (const engine::io::json::Value& tensor : tensors.as_array()) {
            const std::string& name = tensor.require("name").as_string();
            names.push_back(name);
            Dims shape;
            for (const auto& dim : tensor.require("shape").as_array()) {
                shape.push_back(dim.as_i64());
            }
            std::vector<float> values;
            for (const auto& value : tensor.require("values").as_array()) {
                // The comparison below is exact, so the JSON numbers are narrowed to float first,
                // to the precision of the values read back.
                values.push_back(static_cast<float>(value.as_number()));
            }
            const engine::assets::TensorMetadata metadata = source->require_metadata(name);
            EXPECT_EQ(metadata.name, name);
            EXPECT_EQ(metadata.dtype, tensor.require("dtype").as_string()) << name;
            EXPECT_EQ(metadata.shape, shape) << name;
            EXPECT_EQ(source->require_f32(name, shape), values) << name;
            // Raw tensor data keeps its stored width although require_f32 widens it: six halves
            // are 12 bytes here but six floats there. Any dtype other than F32 is counted as two
            // bytes, so a fixture of another width needs a change here.
            const std::size_t element_size = metadata.dtype == "F32" ? 4 : 2;
            EXPECT_EQ(source->require_tensor_data(name).data.size(), values.size() * element_size) << name;
        }
        // Only the expected names are sorted. The listing is compared as it comes, so this also
        // checks that the source lists its tensors in name order.
        std::sort(names.begin(), names.end());
        std::vector<std::string> listed;
        for (const auto& record : source->tensors()) {
            listed.push_back(record.name);
        }
        EXPECT_EQ(listed, names);
    }
}

TEST(TorchBinFixtures, RefusesWhatTheReaderDoesNotSupport) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"transposed.pt", "torch .bin tensor is not contiguous, which is not supported: t"},
        {"double.pt", "torch .bin pickle references an unsupported global: torch.DoubleStorage"},
        {"deflated.pt", "torch .bin entry is compressed or zip64, which is not supported: state_dict/data.pkl"},
    };
    for (const auto& [file, message] : cases) {
        // The init capture makes an ordinary copy, because C++17 does not let a lambda capture a
        // structured binding directly.
        EXPECT_EQ(error_of([file = file] { open_tensor_source(k_fixtures / file); }), message) << file;
    }
    const fs::path missing = k_fixtures / "no-such-checkpoint.pt";
    EXPECT_EQ(error_of([&] { open_tensor_source(missing); }), "torch .bin cannot be opened: " + missing.native());
}

TEST(TorchBinFixtures, ServesTheInterfaceDefaultsAndItsOwnRefusals) {
    const TensorSourcePtr source = open_tensor_source(k_fixtures / "halves.ckpt");
    // "h" exists and "nope" does not, yet both get the same refusal, so the answer does not depend
    // on looking the name up.
    for (const char* name : {"h", "nope"}) {
        EXPECT_EQ(error_of([&] { source->require_i64_scalar(name); }),
                  "torch .bin does not support i64 scalars: " + std::string(name));
    }
    // "h" has shape {2, 3}. {6} has the same number of elements, but the dimensions themselves
    // must match.
    EXPECT_EQ(error_of([&] { source->require_f32("h", {6}); }), "torch .bin tensor shape mismatch for h");
    EXPECT_EQ(error_of([&] { source->require_metadata("nope"); }), "missing tensor: nope");
    EXPECT_FALSE(source->optional_f32("nope", std::nullopt));
    // The uploads and reads below come after this call and must still work, so releasing storage
    // may not leave the source unable to serve its tensors.
    source->release_storage();

    // The interface's default upload: native storage keeps the stored half bytes.
    assets_test::CpuTensors tensors;
    ggml_tensor* half = tensors.tensor(GGML_TYPE_F16, {2, 3});
    ggml_tensor* widened = tensors.tensor(GGML_TYPE_F32, {2, 3});
    tensors.allocate();
    source->set_backend_tensor(half, "h", engine::assets::TensorStorageType::native, {2, 3});
    // Six halves of two bytes each make 12 bytes; the widened copy below takes 24.
    std::vector<std::uint8_t> stored(12);
    ggml_backend_tensor_get(half, stored.data(), 0, stored.size());
    EXPECT_EQ(stored, source->require_tensor_data("h").data);
    source->set_backend_f32_tensor(widened, "h", {2, 3});
    std::vector<float> values(6);
    ggml_backend_tensor_get(widened, values.data(), 0, 24);
    EXPECT_EQ(values, source->require_f32("h", {2, 3}));
}

TEST_F(TorchBinTensorSourceTest, FindsStoragesBesideThePickleWhereverItLies) {
    // Storage "0", shape {2}, stride {1}, offset 1. Offsets count elements, not bytes, so from 1,
    // 2, 3, 4 the tensor reads 2 and 3.
    const std::string pickle = pk::state_dict({{"w", pk::tensor("0", {2}, {1}, 1)}});
    for (const char* prefix : {"", "archive/", "some/deeper/"}) {
        const TensorSourcePtr source = open_bytes(checkpoint(pickle, {{"0", f32_storage({1, 2, 3, 4})}}, prefix));
        EXPECT_EQ(source->require_f32("w", {2}), (std::vector<float>{2, 3})) << prefix;
    }
    // The pickle asks for storage "0" but the archive only has "1". The gap is reported on
    // opening, under the name of the tensor that needs it.
    EXPECT_EQ(open_error(checkpoint(pickle, {{"1", f32_storage({1, 2, 3, 4})}})),
              "torch .bin is missing storage for tensor: w");
    const fs::path no_pickle = write("no_pickle.pt", stored_zip({{"archive/data/0", "x"}}));
    EXPECT_EQ(error_of([&] { open_torch_bin_tensor_source(no_pickle); }),
              "torch .bin does not contain a data.pkl: " + no_pickle.native());
}

TEST_F(TorchBinTensorSourceTest, PicksTheStateDictAndChecksEveryEntry) {
    const std::string storage = f32_storage({1, 2, 3, 4});
    // Strides {2, 1} are the row-major layout of a 2 by 2 tensor: one row down is two elements on.
    // That is the contiguous form the reader accepts.
    const std::string w = pk::tensor("0", {2, 2}, {2, 1});
    // A wrapper dict: the tensors under "state_dict" win over whatever sits beside them.
    const std::string wrapped = pk::proto + "}(" + pk::str("epoch") + pk::integer(3) + pk::str("state_dict") + "}(" +
                                pk::str("w") + w + "uu" + pk::stop;
    EXPECT_EQ(open_bytes(checkpoint(wrapped, {{"0", storage}}))->require_f32("w", {2, 2}),
              (std::vector<float>{1, 2, 3, 4}));
    // Without the wrapper, the epoch number sits among the tensors and is refused by name instead
    // of being skipped.
    const std::string unwrapped = pk::state_dict({{"epoch", pk::integer(3)}, {"w", w}});
    EXPECT_EQ(open_error(checkpoint(unwrapped, {{"0", storage}})), "torch .bin state dict has a non-tensor entry: epoch");

    // A bare tensor is served as "tensor".
    const TensorSourcePtr bare = open_bytes(checkpoint(pk::proto + w + pk::stop, {{"0", storage}}));
    EXPECT_EQ(bare->require_metadata("tensor").shape, (Dims{2, 2}));

    // The first of two entries with one key wins, but the second must still be valid.
    const std::string twice = pk::state_dict({{"w", pk::tensor("0", {1}, {1}, 0)}, {"w", pk::tensor("0", {1}, {1}, 3)}});
    // The second entry starts at offset 3 and would read 4, so getting 1 proves that the first one
    // was kept.
    EXPECT_EQ(open_bytes(checkpoint(twice, {{"0", storage}}))->require_f32("w", {1}), std::vector<float>{1});
    // The second entry wants five elements from a storage of four. It fails the whole file
    // although its values would never be served.
    const std::string bad_second =
        pk::state_dict({{"w", pk::tensor("0", {1}, {1}, 0)}, {"w", pk::tensor("0", {5}, {1}, 0)}});
    EXPECT_EQ(open_error(checkpoint(bad_second, {{"0", storage}})), "torch .bin tensor extends past its storage: w");
}

TEST_F(TorchBinTensorSourceTest, BoundsEachTensorByItsStorage) {
    const std::string storage = f32_storage({1, 2, 3, 4});
    // An empty message means that the file must open without error.
    struct Case {
        const char* label;
        std::string tensor;
        std::string message;
    };
    // The storage is 16 bytes, or four floats. One element at offset 3 ends exactly at 4 and fits;
    // two would end at 5 and do not. The limit is in bytes, so nine two-byte elements need 18 and
    // fail. A tensor with a zero dimension touches no data, so neither its strides nor an offset
    // at the very end matter.
    const std::vector<Case> cases{
        {"whole storage", pk::tensor("0", {4}, {1}), ""},
        {"last element", pk::tensor("0", {1}, {1}, 3), ""},
        {"zero dim, any strides", pk::tensor("0", {0, 3}, {7, 5}, 4), ""},
        {"one past the end", pk::tensor("0", {2}, {1}, 3), "torch .bin tensor extends past its storage: w"},
        {"too many elements", pk::tensor("0", {5}, {1}), "torch .bin tensor extends past its storage: w"},
        // 2^62 * 2^62 elements: the byte count overflows 64 bits and must not wrap into range.
        {"overflowing count",
         pk::tensor_from("0", "("s + pk::long8(1ull << 62) + pk::long8(1ull << 62) + "t",
                         "("s + pk::long8(1ull << 62) + pk::integer(1) + "t"),
         "torch .bin tensor extends past its storage: w"},
        {"transposed", pk::tensor("0", {2, 2}, {1, 2}), "torch .bin tensor is not contiguous, which is not supported: w"},
        {"half storage", pk::tensor("0", {4}, {1}, 0, "HalfStorage"), ""},
        {"bfloat16 past the end", pk::tensor("0", {9}, {1}, 0, "BFloat16Storage"),
         "torch .bin tensor extends past its storage: w"},
    };
    for (const Case& c : cases) {
        const std::string bytes = checkpoint(pk::state_dict({{"w", c.tensor}}), {{"0", storage}});
        EXPECT_EQ(open_error(bytes), c.message.empty() ? "<no error>" : c.message) << c.label;
    }
    // Opening an empty tensor is not enough; reading it must also give an empty list.
    const TensorSourcePtr empty = open_bytes(checkpoint(pk::state_dict({{"w", pk::tensor("0", {0, 3}, {7, 5})}}), {{"0", storage}}));
    EXPECT_TRUE(empty->require_f32("w", {0, 3}).empty());
}

TEST_F(TorchBinTensorSourceTest, HalfStoragesReadAlikeAtOddAndEvenFileOffsets) {
    // Members start wherever the archive puts them: a leading member with a one- or
    // two-byte name moves the storage between odd and even offsets in the file buffer.
    const std::vector<float> values{1.5f, -2.0f, 0.25f, 8.0f};
    // Both rows encode the same four values. 1.5 is 3E00 as a half and 3FC0 as a bfloat16, which
    // is the upper 16 bits of the 32-bit float, while -2 happens to be C000 in both.
    const std::vector<std::pair<std::string, std::string>> storages{
        {"HalfStorage", le(0x3E00, 2) + le(0xC000, 2) + le(0x3400, 2) + le(0x4800, 2)},
        {"BFloat16Storage", le(0x3FC0, 2) + le(0xC000, 2) + le(0x3E80, 2) + le(0x4100, 2)},
    };
    for (const auto& [storage, bytes] : storages) {
        const std::string pickle = pk::state_dict({{"w", pk::tensor("0", {4}, {1}, 0, storage)}});
        // The leading member has no data, so only the length of its name moves what follows.
        for (const std::string padding : {"p", "pp"}) {
            const std::string archive =
                stored_zip({{padding, ""}, {"archive/data.pkl", pickle}, {"archive/data/0", bytes}});
            EXPECT_EQ(open_bytes(archive)->require_f32("w", {4}), values) << storage << " after " << padding;
        }
    }
}

TEST_F(TorchBinTensorSourceTest, ReadsOnlyStoredMembersOfAnOrdinaryArchive) {
    const std::string good = checkpoint(pk::state_dict({{"w", pk::tensor("0", {1}, {1})}}), {{"0", f32_storage({5})}});
    // The end-of-central-directory record takes 22 bytes when the archive has no comment, as here,
    // so it starts 22 bytes before the end.
    const std::size_t end = good.size() - 22;
    // Bytes 16 to 19 of the end record hold the directory offset. Only the low two are read, which
    // is enough while this small archive stays below 65536 bytes. The casts to unsigned char keep
    // bytes from 0x80 up from being sign-extended.
    const std::size_t directory =
        static_cast<unsigned char>(good[end + 16]) | (static_cast<std::size_t>(static_cast<unsigned char>(good[end + 17])) << 8);

    struct Case {
        const char* label;
        std::string bytes;
        std::string message;
    };
    // The comment length is a 16-bit field, so a comment has at most 65535 bytes. An end record
    // followed by 65536 bytes is therefore out of reach, while one with a full 65535-byte comment
    // must still be found.
    std::vector<Case> cases{
        {"too small", "PK\x05\x06", "torch .bin is too small to be a zip archive"},
        {"end record beyond the comment limit", good + std::string(65536, 'x'),
         "torch .bin end-of-central-directory record not found"},
        {"largest comment", stored_zip({{"archive/data.pkl", pk::state_dict({})}}, std::string(65535, 'c')), ""},
    };
    // Each patch works on a new copy of the good archive, so damage never adds up and each case
    // has a single cause.
    const auto patched = [&](const char* label, auto patch, const std::string& message) {
        std::string bytes = good;
        patch(bytes);
        cases.push_back({label, bytes, message});
    };
    // All ones in this field is the zip64 marker, and gets its own message. The next case uses a
    // plain offset that merely lies far beyond the file.
    patched("zip64 directory", [&](std::string& b) { put_u32(b, end + 16, 0xFFFFFFFF); },
            "torch .bin uses zip64, which is not supported");
    patched("directory past the end", [&](std::string& b) { put_u32(b, end + 16, 0x7FFFFFFF); },
            "torch .bin central directory is malformed");
    // Field positions count from the start of the first directory entry, which is data.pkl.
    // Position 28 is its name length.
    patched("entry name past the end", [&](std::string& b) { put_u16(b, directory + 28, 0xFFFF); },
            "torch .bin central directory entry is truncated");
    // Method 8 is deflate. Both sizes are left equal, so comparing sizes would not notice and the
    // method field itself has to be checked.
    patched("deflated, same sizes", [&](std::string& b) { put_u16(b, directory + 10, 8); },
            "torch .bin entry is not stored uncompressed: archive/data.pkl");
    // Only the compressed size changes here. The method still says stored, so it is the
    // disagreement of the two sizes that is caught.
    patched("sizes differ", [&](std::string& b) { put_u32(b, directory + 20, 3); },
            "torch .bin entry is compressed or zip64, which is not supported: archive/data.pkl");
    patched("zip64 local offset", [&](std::string& b) { put_u32(b, directory + 42, 0xFFFFFFFF); },
            "torch .bin entry is compressed or zip64, which is not supported: archive/data.pkl");
    // The first local header starts at byte 0, so this breaks the first letter of its signature.
    patched("bad local signature", [&](std::string& b) { b[0] = 'X'; },
            "torch .bin local header is malformed: archive/data.pkl");
    // Both sizes get the same value, below the zip64 marker, so the entry passes those earlier
    // checks and reaches the bounds check.
    patched("data past the end", [&](std::string& b) {
        put_u32(b, directory + 20, 0x7FFFFFF0);
        put_u32(b, directory + 24, 0x7FFFFFF0);
    }, "torch .bin entry data is out of bounds: archive/data.pkl");
    for (const Case& c : cases) {
        EXPECT_EQ(open_error(c.bytes), c.message.empty() ? "<no error>" : c.message) << c.label;
    }
}

TEST_F(TorchBinTensorSourceTest, RefusesMalformedPicklesCleanly) {
    const std::string rebuild = pk::global("torch._utils", "_rebuild_tensor_v2");
    // One hundred opening brackets push empty lists, and 99 appends then put each into the one
    // beneath it. The pickle has no STOP, so the nesting message also shows that the limit is met
    // before the end is reached.
    std::string deep = pk::proto;
    for (int i = 0; i < 100; ++i) {
        deep += "]";
    }
    for (int i = 0; i < 99; ++i) {
        deep += "a";
    }
    // A list of 2000 items, then 2000 times: share it through the memo and append to it, so
    // each append must copy the whole list first.
    std::string copies = pk::proto + "]";
    // N pushes None and "a" appends it, which gives 2000 items in 4000 bytes.
    for (int i = 0; i < 2000; ++i) {
        copies += "Na";
    }
    // "q" with a zero byte stores the list under memo id 0, so the next append may not alter the
    // shared copy. Left unlimited, this would copy about six million items from a 10000-byte loop.
    // The s suffix is needed, since a plain literal would end at the zero byte.
    for (int i = 0; i < 2000; ++i) {
        copies += "q\x00Na"s;
    }
    // These messages follow a common prefix added in the loop. Opcodes are reported in decimal, so
    // "G" appears as 71. The archives carry no storages, so even the cases with tensor descriptors
    // must fail while the pickle is being read, before a missing storage could be reported. The
    // memo case names slot 4294967280 in a pickle of a few bytes and must be refused, not given a
    // table of that size.
    const std::vector<std::pair<std::string, std::string>> cases{
        {pk::proto + "G" + std::string(8, '\0'), "uses an unsupported opcode: 71"},
        {pk::proto + "}", "ended without a STOP opcode"},
        {pk::proto + "J\x01", "is truncated"},
        {pk::proto + "X" + le(1000, 4) + "ab.", "is truncated"},
        {pk::proto + "ctorch\nFloatStorage", "is truncated"},
        {pk::proto + "0", "stack underflow"},
        {pk::proto + "t", "mark underflow"},
        {pk::proto + "NN(00t", "stack underflow"},
        {pk::proto + "}Na", "append without a list"},
        {pk::proto + "}(Ne", "appends without a list"},
        {pk::proto + "]NNs", "setitem without a dict"},
        {pk::proto + "](NNu", "setitems without a dict"},
        {pk::proto + "q\x00"s, "put on an empty stack"},
        {pk::proto + "Nq\x00h\x05"s, "get references an unknown memo id"},
        {pk::proto + pk::global("os", "system"), "references an unsupported global: os.system"},
        {pk::proto + pk::str("builtins") + pk::str("eval") + "\x93", "references an unsupported global: builtins.eval"},
        {pk::proto + "(" + pk::str("storage") + "tQ", "has an unexpected storage descriptor"},
        {pk::proto + "N)R", "reduce on a non-global callable"},
        {pk::proto + pk::global("torch", "FloatStorage") + ")R", "reduce on an unsupported callable"},
        {pk::proto + rebuild + ")R", "has an unexpected tensor descriptor"},
        {pk::proto + pk::tensor("0", {1}, {1}, -1), "tensor storage offset is negative"},
        {pk::proto + pk::tensor("0", {-2}, {1}), "tensor shape is not a non-negative integer"},
        {pk::proto + pk::tensor_from("0", pk::ints({2}), "(Nt"), "tensor stride is not integral"},
        {pk::proto + pk::tensor("0", {2, 2}, {2}), "tensor stride does not match its shape"},
        {pk::proto + "N.", "did not produce a state dict"},
        {pk::proto + "].", "did not produce a state dict"},
        {pk::proto + "\x8a\x09" + std::string(9, '\x01') + ".", "integer does not fit in 64 bits"},
        {pk::proto + "Nr" + le(0xFFFFFFF0, 4), "memo id is beyond the pickle read so far"},
        {deep, "nests values too deeply"},
        {copies, "holds too many values"},
    };
    for (const auto& [pickle, message] : cases) {
        EXPECT_EQ(open_error(checkpoint(pickle, {})), "torch .bin pickle " + message) << message;
    }
}

TEST_F(TorchBinTensorSourceTest, ReadsLongIntegersAndSharedMemoValues) {
    const std::string storage = f32_storage({1, 2, 3, 4});
    const std::string rebuild = pk::global("torch._utils", "_rebuild_tensor_v2");
    // These are the last arguments of the rebuild call: a false flag, then an empty OrderedDict
    // made by calling it with no arguments. The "t" gathers everything since the mark into a tuple
    // and the final "R" makes the call, so this string must come last in each tensor.
    const std::string hooks = "\x89"s + pk::global("collections", "OrderedDict") + ")RtR";
    // The storage descriptor is memoised after its first use and fetched for the second
    // tensor; storage offsets come as LONG1 integers of one and of zero bytes.
    const std::string pickle = pk::proto + "}(" + pk::str("a") + rebuild + "((" + pk::str("storage") +
                               pk::global("torch", "FloatStorage") + pk::str("0") + pk::str("cpu") + pk::integer(4) +
                               "tQq\x01\x8a\x01\x02"s + pk::ints({2}) + pk::ints({1}) + hooks + pk::str("b") +
                               rebuild + "(h\x01\x8a\x00"s + pk::ints({1}) + pk::ints({1}) + hooks + "u.";
    const TensorSourcePtr source = open_bytes(checkpoint(pickle, {{"0", storage}}));
    // The one-byte integer 02 is an offset of 2, which leaves 3 and 4. For "b", an integer of zero
    // bytes stands for 0, so it reads the first element of the shared storage.
    EXPECT_EQ(source->require_f32("a", {2}), (std::vector<float>{3, 4}));
    EXPECT_EQ(source->require_f32("b", {1}), std::vector<float>{1});

    // Shorter LONG1 values are sign-extended from their last byte; eight bytes are taken as they are.
    for (const std::string& offset : {"\x8a\x01\xff"s, "\x8a\x02\x00\x80"s, pk::long8(~0ull)}) {
        const std::string tensor = rebuild + "((" + pk::str("storage") + pk::global("torch", "FloatStorage") +
                                   pk::str("0") + pk::str("cpu") + pk::integer(4) + "tQ" + offset + pk::ints({1}) +
                                   pk::ints({1}) + hooks;
        // The three offsets decode to -1, -32768 and -1. Without sign extension, FF would be 255
        // and the file would fail with a different message, about running past the storage.
        EXPECT_EQ(open_error(checkpoint(pk::state_dict({{"w", tensor}}), {{"0", storage}})),
                  "torch .bin pickle tensor storage offset is negative");
    }
}

}  // namespace
