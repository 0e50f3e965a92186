/*
 * Runs whole conversions from safetensors files to GGUF and inspects the result in two ways: with
 * ggml's own reader for keys and stored types, and with the engine's tensor source for names,
 * shapes and bytes. The fixture builds a model directory under a scratch root, and its convert
 * helper fills in the usual arguments so that a test states only what it varies. Expected bytes
 * come from reference helpers or are computed in the test. Later tests cover weight folding,
 * adapter merging, NF4 input and the way an existing output is replaced.
 */
#include "engine/assets/gguf_conversion.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>

#include "engine/assets/gguf_embedded_files.h"
#include "engine/assets/open_tensor_source.h"
#include "engine/debug/logging.h"
#include "engine/io/files.h"
#include "gguf.h"
#include "tests/engine/assets/assets_test_support.h"
#include "tests/engine/debug/log_capture.h"

namespace engine::assets {
namespace {

namespace fs = std::filesystem;

using assets_test::bf16_bytes;
using assets_test::bf16_rounded;
using assets_test::error_of;
using assets_test::f16_bytes;
using assets_test::f32_bytes;
using assets_test::i64_bytes;
using assets_test::ramp;
using assets_test::reference_quantized;
using engine::io::SafeTensorWriteEntry;
using Dims = std::vector<std::int64_t>;

// The key-value section of a written container, read with ggml's own reader.
class GgufKeys {
public:
    // The true asks for no tensor data to be allocated and the null for no ggml context, so only
    // the header, keys and tensor table are loaded.
    explicit GgufKeys(const fs::path& path) : gguf_(gguf_init_from_file(path.c_str(), {true, nullptr})) {
        EXPECT_NE(gguf_, nullptr) << path;
    }
    ~GgufKeys() { gguf_free(gguf_); }
    GgufKeys(const GgufKeys&) = delete;
    GgufKeys& operator=(const GgufKeys&) = delete;

    bool has(const char* key) const { return gguf_find_key(gguf_, key) >= 0; }
    // A key that exists with another type also reads as <absent>, because ggml aborts when a value
    // is fetched as the wrong type.
    std::string text(const char* key) const {
        const std::int64_t id = gguf_find_key(gguf_, key);
        return id < 0 || gguf_get_kv_type(gguf_, id) != GGUF_TYPE_STRING ? "<absent>" : gguf_get_val_str(gguf_, id);
    }
    // A missing key gives an empty list, the same as an empty array would; use has() where the
    // difference matters.
    std::vector<std::string> texts(const char* key) const {
        const std::int64_t id = gguf_find_key(gguf_, key);
        std::vector<std::string> values;
        for (std::size_t i = 0; id >= 0 && i < gguf_get_arr_n(gguf_, id); ++i) {
            values.emplace_back(gguf_get_arr_str(gguf_, id, i));
        }
        return values;
    }
    // Keys come back in file order, so comparing the list pins both the set of keys and their
    // sequence.
    std::vector<std::string> keys() const {
        std::vector<std::string> names;
        for (std::int64_t i = 0; i < gguf_get_n_kv(gguf_); ++i) {
            names.emplace_back(gguf_get_key(gguf_, i));
        }
        return names;
    }
    // The pointer is borrowed and is valid only while this object lives, so a temporary GgufKeys
    // must last to the end of the expression that uses it.
    gguf_context* get() const { return gguf_; }

private:
    // Owned here and freed in the destructor; copying is deleted because two owners would free it
    // twice.
    gguf_context* gguf_;
};

class GgufConversionTest : public assets_test::SafetensorsFileTest {
protected:
    // A model directory: one weights file beside its side files.
    fs::path model_dir() const { return root_ / "voice"; }

    fs::path write_model(const std::vector<SafeTensorWriteEntry>& entries, const std::string& name = "model.safetensors") {
        return write_file("voice/" + name, entries);
    }

    // Only config.json and tokenizer/vocab.json are expected in the container. Everything else
    // written here must be passed over, so a new entry changes the expected lists of the tests
    // that call this.
    void write_side_files() {
        write("voice/config.json", R"({"hidden": 64})");
        fs::create_directories(model_dir() / "tokenizer");
        // The explicit length of 9 keeps the zero byte and the 0xff after the seven characters of
        // JSON; without it the string would stop at the zero. It shows that contents are stored as
        // raw bytes.
        write("voice/tokenizer/vocab.json", std::string("{\"a\":0}\0\xff", 9));
        // Nothing hidden, nothing from version control, no other weights go in.
        write("voice/.env", "TOKEN=secret");
        fs::create_directories(model_dir() / ".git");
        write("voice/.git/config", "[remote]");
        fs::create_directories(model_dir() / ".secrets");
        write("voice/.secrets/key.txt", "key");
        fs::create_directories(model_dir() / ".cache");
        write("voice/.cache/x.txt", "x");
        write("voice/other.bin", "weights");
        write("voice/big.txt", "");
        fs::resize_file(model_dir() / "big.txt", std::uintmax_t{70} << 20);  // sparse, above 64 MiB
    }

    static std::vector<std::uint8_t> bytes_of(const TensorSource& source, const std::string& name) {
        return source.require_tensor_data(name).data;
    }

    // The stem differs from every weights file name, and the output lies outside the model
    // directory, so a finished container is not among the files searched by a later conversion.
    fs::path output() const { return root_ / "out" / "voice.gguf"; }

    // Always allows overwriting, so one test can convert to the same output many times. Embedding
    // is off unless asked for, and model_dir() is passed as the side file root either way, so that
    // directory must exist.
    void convert(const std::vector<TensorSourceInput>& inputs, TensorStorageType type, GgufConversionOptions options = {},
                 bool embed = false, const std::vector<GgufEmbeddedFileInput>& listed = {}) {
        convert_tensor_sources_to_gguf(inputs, output(), type, true, embed, model_dir(), listed, std::nullopt,
                                       std::move(options));
    }
};

// A model whose tensors exercise every row of the type choice under a quantised request.
const std::vector<float> k_weight = ramp(64 * 256, 0.003f);
const std::vector<float> k_embed = ramp(32 * 64, 0.02f);
const std::vector<float> k_layer = ramp(8 * 64, 0.05f);

// The entries are deliberately not in name order, which lets the tests see the converter sort
// them. The row length, the last dimension, matters for q8_0 with its blocks of 32 values: 256 and
// 64 divide evenly, while the 100 of odd.weight leaves 4 over.
std::vector<SafeTensorWriteEntry> mixed_model() {
    return {
        {"x.weight", "F32", {64, 256}, f32_bytes(k_weight)},
        {"x.bias", "F32", {64}, f32_bytes(ramp(64))},
        {"embed_tokens.weight", "F32", {32, 64}, f32_bytes(k_embed)},
        {"odd.weight", "F32", {4, 100}, f32_bytes(ramp(400))},
        {"layer.weight", "BF16", {8, 64}, bf16_bytes(k_layer)},
        {"norm.weight", "F32", {64}, f32_bytes(ramp(64, 0.5f))},
        {"ids", "I64", {1}, i64_bytes(42)},
        {"scale", "F32", {}, f32_bytes({0.5f})},
        {"column", "F32", {5, 1}, f32_bytes(ramp(5))},
    };
}

TEST_F(GgufConversionTest, QuantisesWeightsAndKeepsEverythingElseAsTheTypeRulesSay) {
    const fs::path model = write_model(mixed_model());
    write_side_files();
    debug::reset_logging();
    // The capture goes in after one reset and logging is reset again straight after the
    // conversion, so the captured lines belong to this call.
    debug::testing::LogCapture capture;
    capture.install();
    // Calls the single-input entry point directly with overwriting off and embedding on; the
    // output does not exist yet, so the conversion is allowed.
    convert_tensor_source_to_gguf(model, output(), TensorStorageType::q8_0, false, true);
    debug::reset_logging();

    const GgufKeys keys(output());
    // Listed in ascending name order, as the container must hold them. Under q8_0 only x.weight
    // and layer.weight are quantised; the embedding becomes F16, and the vectors, the scalar, the
    // integers and the tensors with unsuitable rows keep their type.
    const struct {
        std::string name;
        ggml_type type;
        std::vector<std::uint8_t> bytes;
    } expected[] = {
        {"column", GGML_TYPE_F32, f32_bytes(ramp(5))},
        {"embed_tokens.weight", GGML_TYPE_F16, f16_bytes(k_embed)},
        {"ids", GGML_TYPE_I64, i64_bytes(42)},
        {"layer.weight", GGML_TYPE_Q8_0, reference_quantized(GGML_TYPE_Q8_0, bf16_rounded(k_layer), 64)},
        {"norm.weight", GGML_TYPE_F32, f32_bytes(ramp(64, 0.5f))},
        {"odd.weight", GGML_TYPE_F32, f32_bytes(ramp(400))},
        {"scale", GGML_TYPE_F32, f32_bytes({0.5f})},
        {"x.bias", GGML_TYPE_F32, f32_bytes(ramp(64))},
        {"x.weight", GGML_TYPE_Q8_0, reference_quantized(GGML_TYPE_Q8_0, k_weight, 256)},
    };
    // Fatal on mismatch, because the loop below indexes tensors by position and must not run past
    // the end of the table.
    ASSERT_EQ(gguf_get_n_tensors(keys.get()), std::size(expected));
    const TensorSourcePtr reopened = open_tensor_source(output());
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const auto& e = expected[i];
        EXPECT_EQ(gguf_get_tensor_name(keys.get(), static_cast<std::int64_t>(i)), e.name);  // ascending names
        EXPECT_EQ(gguf_get_tensor_type(keys.get(), static_cast<std::int64_t>(i)), e.type) << e.name;
        // Read through the engine's source by logical name, while the name and type above come
        // from ggml's reader, so both views of the file have to agree.
        EXPECT_EQ(bytes_of(*reopened, e.name), e.bytes) << e.name;
    }
    // Exact logical shapes survive: a scalar and a trailing 1.
    EXPECT_EQ(reopened->require_metadata("scale").shape, Dims{});
    EXPECT_EQ(reopened->require_metadata("column").shape, (Dims{5, 1}));
    EXPECT_EQ(reopened->require_metadata("x.weight").shape, (Dims{64, 256}));
    EXPECT_EQ(reopened->require_metadata("x.weight").dtype, "q8_0");

    // The file must end exactly where the last tensor's data ends: data start plus that tensor's
    // offset plus its size, with no padding after it.
    const std::uint64_t last = gguf_get_n_tensors(keys.get()) - 1;
    EXPECT_EQ(fs::file_size(output()), gguf_get_data_offset(keys.get()) + gguf_get_tensor_offset(keys.get(), last) +
                                           gguf_get_tensor_size(keys.get(), last));
    // 32 is GGUF's default alignment for the data section, which applies as no alignment key is
    // among those listed below.
    EXPECT_EQ(gguf_get_data_offset(keys.get()) % 32, 0u);
    EXPECT_EQ(keys.keys(), (std::vector<std::string>{
                               "general.architecture", "general.name", "vocalith.tensor_name_format",
                               "vocalith.source_format", "vocalith.weight_type", "vocalith.tensor_sources.names",
                               "vocalith.tensor_sources.paths", "vocalith.embedded_files.names",
                               "vocalith.embedded_files.offsets", "vocalith.embedded_files.data",
                               "vocalith.tensor_names", "vocalith.tensor_ranks", "vocalith.tensor_shapes"}));
    EXPECT_EQ(keys.text("general.architecture"), "vocalith");
    EXPECT_EQ(keys.text("general.name"), "voice");
    EXPECT_EQ(keys.text("vocalith.tensor_name_format"), "native");
    EXPECT_EQ(keys.text("vocalith.source_format"), ".safetensors");
    EXPECT_EQ(keys.text("vocalith.weight_type"), "q8_0");
    EXPECT_EQ(keys.texts("vocalith.tensor_sources.names"), std::vector<std::string>{""});
    // Only the file name is recorded, not the directory it was read from.
    EXPECT_EQ(keys.texts("vocalith.tensor_sources.paths"), std::vector<std::string>{"model.safetensors"});

    const std::vector<GgufEmbeddedFile> files = read_gguf_embedded_sidecars(output(), true);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].name, "config.json");
    EXPECT_EQ(files[0].contents, R"({"hidden": 64})");
    EXPECT_EQ(files[1].name, "tokenizer/vocab.json");
    EXPECT_EQ(files[1].contents, std::string("{\"a\":0}\0\xff", 9));
    std::vector<std::string> logged;
    for (const auto& line : capture.lines) {
        // Other messages may be logged too, so only the side file lines are compared. The byte
        // counts are the content sizes: 14 characters for config.json, and 9 for the vocabulary
        // including its zero byte.
        if (line.text.find("embedding side file") != std::string::npos) {
            logged.push_back(line.text);
        }
    }
    EXPECT_EQ(logged, (std::vector<std::string>{"[info][gguf] embedding side file config.json (14 bytes)\n",
                                                "[info][gguf] embedding side file tokenizer/vocab.json (9 bytes)\n"}));
}

TEST_F(GgufConversionTest, NativeKeepsStoredBytesAndFloatRequestsConvertEveryFloatTensor) {
    const fs::path model = write_model(mixed_model());
    convert({{model, ""}}, TensorStorageType::native);
    {
        // The block closes these readers before the same output path is converted again.
        const GgufKeys keys(output());
        EXPECT_EQ(keys.text("vocalith.weight_type"), "orig");
        // With embedding off the keys are left out altogether, and the reader then returns an
        // empty list instead of failing.
        EXPECT_FALSE(keys.has("vocalith.embedded_files.names"));
        EXPECT_TRUE(read_gguf_embedded_sidecars(output(), false).empty());
        const TensorSourcePtr reopened = open_tensor_source(output());
        for (const SafeTensorWriteEntry& entry : mixed_model()) {
            // Compared with the input bytes themselves, so native must copy without passing
            // through float; the BF16 tensor would show a difference in type as well.
            EXPECT_EQ(bytes_of(*reopened, entry.name), entry.data) << entry.name;
            EXPECT_EQ(reopened->require_metadata(entry.name).dtype, lower_ascii(entry.dtype)) << entry.name;
        }
    }
    convert({{model, ""}}, TensorStorageType::f16);
    const TensorSourcePtr reopened = open_tensor_source(output());
    EXPECT_EQ(GgufKeys(output()).text("vocalith.weight_type"), "f16");
    // A float target has no block size, so odd.weight with its rows of 100 and the one-dimensional
    // x.bias are converted here although q8_0 left them alone.
    for (const char* name : {"x.weight", "x.bias", "embed_tokens.weight", "odd.weight", "layer.weight", "column"}) {
        EXPECT_EQ(reopened->require_metadata(name).dtype, "f16") << name;
    }
    // The source holds BF16, so the expected values are rounded to BF16 first and only then to
    // F16; starting from k_layer directly could give other bytes.
    EXPECT_EQ(bytes_of(*reopened, "layer.weight"), f16_bytes(bf16_rounded(k_layer)));
    EXPECT_EQ(reopened->require_metadata("scale").dtype, "f32");  // rank 0 keeps its type
    EXPECT_EQ(reopened->require_metadata("ids").dtype, "i64");
}

TEST_F(GgufConversionTest, OverridesPickTypesPerTensor) {
    const fs::path model = write_model({{"decoder.norm", "F32", {64}, f32_bytes(ramp(64))},
                                        {"decoder.proj", "F32", {4, 64}, f32_bytes(ramp(256))},
                                        {"enc.w", "F32", {4, 64}, f32_bytes(ramp(256))},
                                        {"experts.mlp.experts.0.weight", "F32", {2, 4, 64}, f32_bytes(ramp(512))},
                                        {"x.weight", "F32", {4, 64}, f32_bytes(ramp(256))}});
    GgufConversionOptions options;
    options.tensor_type_overrides = {{"decoder.*", TensorStorageType::q4_k}};
    // decoder.* also matches the one-dimensional decoder.norm. An override that cannot be applied
    // is an error, whereas the general q8_0 request simply leaves such a tensor unquantised.
    EXPECT_EQ(error_of([&] { convert({{model, ""}}, TensorStorageType::q8_0, options); }),
              "GGUF tensor type override cannot quantize tensor: decoder.norm");

    // The empty pattern matches nothing. If it matched everything, either x.weight, listed before
    // it, or the experts tensor, listed after it, would come out as f16, depending on whether the
    // last or the first match won.
    options.tensor_type_overrides = {{"decoder.*", TensorStorageType::native},
                                     {"enc.w", TensorStorageType::q4_0},
                                     {"x.weight", TensorStorageType::bf16},
                                     {"", TensorStorageType::f16},
                                     {"experts.*", TensorStorageType::q8_0}};
    convert({{model, ""}}, TensorStorageType::q8_0, options);
    const TensorSourcePtr reopened = open_tensor_source(output());
    const struct {
        const char* name;
        const char* dtype;
    } cases[] = {{"decoder.norm", "f32"}, {"decoder.proj", "f32"}, {"enc.w", "q4_0"},
                 {"experts.mlp.experts.0.weight", "q8_0"}, {"x.weight", "bf16"}};
    // decoder.proj has rows of 64 and would fit q8_0, so its f32 shows that a native override
    // beats the general request.
    for (const auto& c : cases) {
        EXPECT_EQ(reopened->require_metadata(c.name).dtype, c.dtype) << c.name;
    }
    EXPECT_EQ(bytes_of(*reopened, "x.weight"), bf16_bytes(ramp(256)));
}

TEST_F(GgufConversionTest, PacksInputsUnderNormalisedNamespaces) {
    // The first two files both hold a tensor named w, so they can share a container only under
    // different namespaces.
    const fs::path first = write_model({{"w", "F32", {2}, f32_bytes({1, 2})}}, "a.safetensors");
    const fs::path second = write_model({{"w", "F32", {3}, f32_bytes({3, 4, 5})}}, "b.safetensors");
    const fs::path third = write_model({{"plain", "F32", {1}, f32_bytes({6})}}, "c.safetensors");
    convert({{first, "a/"}, {second, "\\b"}, {third, ""}}, TensorStorageType::native);
    const TensorSourcePtr reopened = open_tensor_source(output());
    EXPECT_EQ(reopened->require_f32("a/w", {2}), (std::vector<float>{1, 2}));
    EXPECT_EQ(reopened->require_f32("b/w", {3}), (std::vector<float>{3, 4, 5}));
    // Opening with namespace b gives the tensor its original name back.
    EXPECT_EQ(open_tensor_source(output(), "b")->require_f32("w", {3}), (std::vector<float>{3, 4, 5}));
    EXPECT_EQ(reopened->require_f32("plain", {1}), std::vector<float>{6});
    const GgufKeys keys(output());
    // With several inputs the format is recorded as packed instead of a file extension.
    EXPECT_EQ(keys.text("vocalith.source_format"), "packed");
    // The names key keeps the prefixes as the caller gave them; only the tensor names use the
    // normalised form.
    EXPECT_EQ(keys.texts("vocalith.tensor_sources.names"), (std::vector<std::string>{"a/", "\\b", ""}));
    EXPECT_EQ(keys.texts("vocalith.tensor_sources.paths"),
              (std::vector<std::string>{"a.safetensors", "b.safetensors", "c.safetensors"}));

    EXPECT_EQ(error_of([&] { convert({{first, "../x"}}, TensorStorageType::native); }),
              "invalid packed GGUF tensor prefix: ../x");
    // a and /a/ normalise to the same namespace, so both inputs yield a/w. The clash is judged
    // after normalising, not on the prefixes as given.
    EXPECT_EQ(error_of([&] { convert({{first, "a"}, {second, "/a/"}}, TensorStorageType::native); }),
              "duplicate packed GGUF tensor name: a/w");
}

TEST_F(GgufConversionTest, LongAndClashingNamesGetAliasesAndReadBackUnderTheirOwnNames) {
    const std::string exact(63, 'e');
    const std::string too_long(64, 'l');
    // exact has the longest length that is stored unchanged, and too_long is one character over.
    // Sorted by name they take positions 0 and 1, which gives the alias its number.
    const fs::path model = write_model({{exact, "F32", {1}, f32_bytes({1})}, {too_long, "F32", {1}, f32_bytes({2})}});
    convert({{model, ""}}, TensorStorageType::native);
    const GgufKeys keys(output());
    EXPECT_EQ(gguf_get_tensor_name(keys.get(), 0), exact);
    EXPECT_EQ(gguf_get_tensor_name(keys.get(), 1), std::string("_vocalith.1"));
    const TensorSourcePtr reopened = open_tensor_source(output());
    EXPECT_EQ(reopened->require_f32(too_long, {1}), std::vector<float>{2});

    // The underscore sorts before the letter l, so the long name is again at position 1 and its
    // alias is exactly the other tensor's real name.
    const fs::path clash = write_model({{"_vocalith.1", "F32", {1}, f32_bytes({1})}, {too_long, "F32", {1}, f32_bytes({2})}},
                                       "clash.safetensors");
    EXPECT_EQ(error_of([&] { convert({{clash, ""}}, TensorStorageType::native); }),
              "failed to create a unique GGUF tensor alias");
}

TEST_F(GgufConversionTest, FiltersTensorsAndRefusesWhatCannotBeStored) {
    const fs::path model = write_model({{"keep", "F32", {2}, f32_bytes({1, 2})},
                                        {"drop.a", "F32", {2}, f32_bytes({1, 2})},
                                        {"empty", "F32", {0, 4}, {}}});
    GgufConversionOptions options;
    // An empty prefix must exclude nothing, although every name starts with it. Of the three
    // tensors drop.a goes by its prefix and empty goes because it has no elements, which leaves
    // keep.
    options.exclude_prefixes = {"", "drop."};
    convert({{model, ""}}, TensorStorageType::native, options);
    EXPECT_EQ(gguf_get_n_tensors(GgufKeys(output()).get()), 1);

    // Now both tensors with data are excluded and only the zero-element one remains, so there is
    // nothing to write.
    options.exclude_prefixes = {"keep", "drop"};
    EXPECT_EQ(error_of([&] { convert({{model, ""}}, TensorStorageType::native, options); }),
              "cannot convert a tensor source with only zero-element tensors to GGUF");
    const fs::path rank5 = write_model({{"r5", "F32", {1, 1, 1, 1, 2}, f32_bytes({1, 2})}}, "r5.safetensors");
    EXPECT_EQ(error_of([&] { convert({{rank5, ""}}, TensorStorageType::native); }),
              "GGUF supports tensor ranks from 0 to 4: r5");
    const fs::path f64 = write_model({{"d", "F64", {1}, std::vector<std::uint8_t>(8)}}, "f64.safetensors");
    EXPECT_EQ(error_of([&] { convert({{f64, ""}}, TensorStorageType::native); }), "unsupported tensor dtype for GGUF: F64");
    // The type is refused as a request, whatever the tensors are, since no importance matrix is
    // supplied.
    EXPECT_EQ(error_of([&] { convert({{model, ""}}, TensorStorageType::iq2_xxs); }),
              "requested GGUF quantization requires an importance matrix");
    EXPECT_EQ(error_of([&] { convert({}, TensorStorageType::native); }), "GGUF conversion requires at least one tensor source");
    EXPECT_EQ(error_of([&] { convert({{root_ / "missing.safetensors", ""}}, TensorStorageType::native); }),
              "input tensor source does not exist: " + (root_ / "missing.safetensors").string());
    // Calls the converter directly because convert() always passes model_dir(). The root is
    // checked even though embedding is off here.
    EXPECT_EQ(error_of([&] {
                  convert_tensor_sources_to_gguf({{model, ""}}, output(), TensorStorageType::native, true, false,
                                                 root_ / "nowhere", {}, std::nullopt, {});
              }),
              "GGUF sidecar root is not a directory: " + (root_ / "nowhere").string());
}

TEST_F(GgufConversionTest, SideFilesAreFoundListedOrRefused) {
    const fs::path model = write_model({{"w", "F32", {2}, f32_bytes({1, 2})}});
    // A second weights file does not count as a side file, so with embedding on the search still
    // finds nothing. That is an error, and a tensor-only container has to be asked for.
    write("voice/weights.pt", "x");
    EXPECT_EQ(error_of([&] { convert({{model, ""}}, TensorStorageType::native, {}, true); }),
              "no GGUF sidecars were found; provide --root/--sidecar for a standalone GGUF or pass --no-sidecars to "
              "explicitly create a tensor-only container");

    write_side_files();
    // Lies outside the model directory, so the search cannot find it and it gets in only by being
    // listed.
    const fs::path extra = write("extra.txt", "listed");
    // The destination is normalised before it is stored, so docs/./extra.txt becomes
    // docs/extra.txt.
    convert({{model, ""}}, TensorStorageType::native, {}, true,
            {{extra, "docs/./extra.txt"}, {model_dir() / "config.json", "config.json"}});
    std::vector<std::string> names;
    for (const GgufEmbeddedFile& file : read_gguf_embedded_sidecars(output(), true)) {
        names.push_back(file.name);
    }
    // Found files first, in path order (config.json is listed, so it is not found again).
    EXPECT_EQ(names, (std::vector<std::string>{"tokenizer/vocab.json", "docs/extra.txt", "config.json"}));

    // Destinations must stay relative, must not climb and must name something: a/.. comes down to
    // no file at all. Duplicates are found after normalising, so a/x and a/./x collide, and the
    // message quotes the normalised form.
    const struct {
        std::vector<GgufEmbeddedFileInput> listed;
        std::string error;
    } cases[] = {
        {{{extra, "../x"}}, "invalid embedded sidecar destination: ../x"},
        {{{extra, "/etc/x"}}, "invalid embedded sidecar destination: /etc/x"},
        {{{extra, "a/.."}}, "invalid embedded sidecar destination: a/.."},
        {{{extra, ""}}, "invalid embedded sidecar destination: "},
        {{{root_ / "absent", "x"}}, "embedded sidecar source does not exist: " + (root_ / "absent").string()},
        {{{extra, "a/x"}, {extra, "a/./x"}}, "duplicate embedded sidecar destination: a/x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_of([&] { convert({{model, ""}}, TensorStorageType::native, {}, true, c.listed); }), c.error);
    }
}

TEST_F(GgufConversionTest, FoldsWeightNormAndMergesAdapters) {
    const std::vector<float> v = ramp(6, 0.7f);
    const std::vector<float> base = ramp(6, 0.1f);
    const fs::path model = write_model({{"conv.weight_v", "F32", {2, 3}, f32_bytes(v)},
                                        {"conv.weight_g", "F32", {2, 1}, f32_bytes({2.0f, -1.0f})},
                                        {"proj.weight", "F32", {2, 3}, f32_bytes(base)},
                                        {"half.weight", "BF16", {2, 3}, bf16_bytes(base)}});
    auto adapter = std::make_shared<WeightAdapter>();
    // With rank 1 the change is 2 * b * a. Row 0 is 2 * 0.5 * {1, 0, 2} = {1, 0, 2}, and row 1 is
    // 2 * -1 * {1, 0, 2} = {-2, 0, -4}.
    const std::vector<float> a{1, 0, 2};  // [1, 3]
    const std::vector<float> b{0.5f, -1};  // [2, 1]
    // The key is the module name without .weight; the update applies to the tensor proj.weight.
    adapter->updates["proj"] = WeightUpdate{LowRankWeightUpdate{a, b, 1, 3, 2}, 2.0f, WeightMergeMode::delta_f32};
    adapter->updates["half"] = WeightUpdate{LowRankWeightUpdate{a, b, 1, 3, 2}, 2.0f, WeightMergeMode::delta_f32};
    GgufConversionOptions options;
    options.weight_norm_patterns = {"conv.*"};
    options.adapter = adapter;
    convert({{model, ""}}, TensorStorageType::native, options);

    const TensorSourcePtr reopened = open_tensor_source(output());
    // The pair is replaced by a single conv.weight, so its parts must not appear in the container.
    EXPECT_FALSE(reopened->has_tensor("conv.weight_v"));
    const std::vector<float> folded = reopened->require_f32("conv.weight", {2, 3});
    // Folding scales each row of v to length |g|, so the row lengths must come out as 2 and 1. The
    // second g is -1, and a length does not show its sign.
    for (std::size_t channel = 0; channel < 2; ++channel) {
        double norm = 0.0;
        for (std::size_t j = 0; j < 3; ++j) {
            norm += double(folded[channel * 3 + j]) * folded[channel * 3 + j];
        }
        EXPECT_NEAR(std::sqrt(norm), channel == 0 ? 2.0 : 1.0, 1e-6);
    }
    std::vector<float> merged(6);
    for (std::size_t i = 0; i < 6; ++i) {
        // The result is compared byte for byte. These factors multiply without rounding, so the
        // addition to the base is the only step that rounds.
        merged[i] = base[i] + 2.0f * (b[i / 3] * a[i % 3]);
    }
    EXPECT_EQ(reopened->require_metadata("proj.weight").dtype, "f32");
    EXPECT_EQ(bytes_of(*reopened, "proj.weight"), f32_bytes(merged));
    // A merged weight keeps its stored type under native.
    std::vector<float> merged_half(6);
    for (std::size_t i = 0; i < 6; ++i) {
        // The base starts from its BF16 value, since that is what the file holds. The sum is
        // formed in float and rounded to BF16 once more when stored.
        merged_half[i] = bf16_rounded({base[i]})[0] + 2.0f * (b[i / 3] * a[i % 3]);
    }
    EXPECT_EQ(reopened->require_metadata("half.weight").dtype, "bf16");
    EXPECT_EQ(bytes_of(*reopened, "half.weight"), bf16_bytes(merged_half));

    // The updates in the adapter ask for delta_f32, so a different mode in the options contradicts
    // them and the conversion is refused.
    options.adapter_merge_mode = WeightMergeMode::accumulate;
    EXPECT_EQ(error_of([&] { convert({{model, ""}}, TensorStorageType::native, options); }),
              "GGUF conversion requires one adapter merge policy");
}

// One NF4 weight W [2, 32]: 32 packed bytes, blocks of 16 values, absmax codes nested in
// blocks of 2, written from the checkpoint layout the format defines.
struct Nf4Weight {
    // Two 4-bit codes per byte, so 32 bytes hold the 64 values of W.
    std::vector<std::uint8_t> packed;
    // One code for each block of 16 values: 64 / 16 = 4. These index nested_quant_map, and
    // nested_absmax holds one factor for every two of them.
    std::vector<std::uint8_t> absmax{3, 200, 17, 255};
    std::vector<float> nested_absmax{0.5f, 2.0f};
    std::vector<float> nested_quant_map = ramp(256, 0.004f);
    std::vector<float> quant_map = ramp(16, 0.13f);
    // Must equal the nested_offset written in the JSON of entries(), because the converter reads
    // it from there while values() uses this field.
    float nested_offset = 0.125f;

    Nf4Weight() {
        for (int j = 0; j < 32; ++j) {
            packed.push_back(static_cast<std::uint8_t>((j * 37 + 11) & 0xFF));
        }
    }

    // Decodes the weight independently of the converter. For i = 20 the byte is packed[10] = 381 &
    // 0xFF = 0x7D, and an even index takes the high half, 7. The block is 1, so the scale is
    // nested_quant_map[200] * 0.5 + 0.125.
    std::vector<float> values() const {
        std::vector<float> out(64);
        for (std::size_t i = 0; i < 64; ++i) {
            const std::uint8_t code = i % 2 == 0 ? packed[i / 2] >> 4 : packed[i / 2] & 0x0F;
            const std::size_t block = i / 16;
            // fma rounds once where a separate multiply and add would round twice. The quantised
            // bytes are compared exactly, so this arithmetic has to match the converter's to the
            // last bit.
            const float scale = std::fma(nested_quant_map[absmax[block]], nested_absmax[block / 2], nested_offset);
            out[i] = quant_map[code] * scale;
        }
        return out;
    }

    // W itself is stored as [32, 1] bytes, and its logical shape appears only in the JSON state.
    // Passing another state_shape therefore yields a file whose declared shape disagrees with its
    // data.
    std::vector<SafeTensorWriteEntry> entries(const std::string& state_shape = "[2, 32]") const {
        const std::string state = R"({"quant_type": "nf4", "dtype": "bfloat16", "shape": )" + state_shape +
                                  R"(, "blocksize": 16, "nested_blocksize": 2, "nested_offset": 0.125})";
        return {{"W", "U8", {32, 1}, packed},
                {"W.absmax", "U8", {4}, absmax},
                {"W.nested_absmax", "F32", {2}, f32_bytes(nested_absmax)},
                {"W.nested_quant_map", "F32", {256}, f32_bytes(nested_quant_map)},
                {"W.quant_map", "F32", {16}, f32_bytes(quant_map)},
                {"W.quant_state.bitsandbytes__nf4", "U8", {static_cast<std::int64_t>(state.size())},
                 std::vector<std::uint8_t>(state.begin(), state.end())},
                {"bias", "F32", {2}, f32_bytes({1, 2})}};
    }
};

TEST_F(GgufConversionTest, RequantisesBitsandbytesNf4Weights) {
    const Nf4Weight weight;
    const fs::path model = write_model(weight.entries());
    // Without an NF4 target type the packed weight is treated as an ordinary U8 tensor, which the
    // container does not accept.
    EXPECT_EQ(error_of([&] { convert({{model, ""}}, TensorStorageType::native); }), "unsupported tensor dtype for GGUF: U8");

    GgufConversionOptions options;
    options.bnb_nf4_type = TensorStorageType::q8_0;
    convert({{model, ""}}, TensorStorageType::native, options);
    const GgufKeys keys(output());
    EXPECT_EQ(keys.text("vocalith.bnb_nf4_type"), "q8_0");
    // Seven tensors go in and two come out: the five W.* helpers are used up in decoding W.
    EXPECT_EQ(gguf_get_n_tensors(keys.get()), 2);
    const TensorSourcePtr reopened = open_tensor_source(output());
    EXPECT_EQ(reopened->require_metadata("W").shape, (Dims{2, 32}));
    EXPECT_EQ(reopened->require_metadata("W").dtype, "q8_0");
    // Rows of 32 values are exactly one q8_0 block each, the smallest shape that can be quantised
    // this way.
    EXPECT_EQ(bytes_of(*reopened, "W"), reference_quantized(GGML_TYPE_Q8_0, weight.values(), 32));
    EXPECT_EQ(bytes_of(*reopened, "bias"), f32_bytes({1, 2}));

    // The target must be a block-quantised type; a plain float type is refused.
    options.bnb_nf4_type = TensorStorageType::f16;
    EXPECT_EQ(error_of([&] { convert({{model, ""}}, TensorStorageType::native, options); }),
              "BNB NF4 GGUF conversion currently requires a row-wise quantized target type");
    options.bnb_nf4_type = TensorStorageType::q8_0;
    // Rows of 3 cannot be divided into blocks of 32. The 9 declared values do not match the 64
    // packed ones either, so the message also shows that the row check comes first.
    const fs::path odd = write_model(weight.entries("[3, 3]"), "odd.safetensors");
    EXPECT_EQ(error_of([&] { convert({{odd, ""}}, TensorStorageType::native, options); }),
              "quantized tensor row size is not divisible by block size: W");
    // Rows of 32 pass the row check, but 4 * 32 = 128 values would need 64 packed bytes and the
    // file has 32.
    const fs::path mismatched = write_model(weight.entries("[4, 32]"), "mismatched.safetensors");
    EXPECT_EQ(error_of([&] { convert({{mismatched, ""}}, TensorStorageType::native, options); }),
              "BNB NF4 packed tensor shape mismatch: W");
}

// Watches the output's directory for deletions while the conversion runs.
class DeletionWatch {
public:
    // Non-blocking, so that events() can read until the queue is empty; a blocking read would wait
    // for ever after the last event.
    explicit DeletionWatch(const fs::path& directory) : fd_(inotify_init1(IN_NONBLOCK)) {
        // The directory must exist by now, and only changes made after this call are reported.
        inotify_add_watch(fd_, directory.c_str(), IN_DELETE | IN_MOVED_TO);
    }
    ~DeletionWatch() { close(fd_); }
    DeletionWatch(const DeletionWatch&) = delete;
    DeletionWatch& operator=(const DeletionWatch&) = delete;

    // "delete <name>" and "moved <name>" in the order they happened.
    std::vector<std::string> events() const {
        std::vector<std::string> seen;
        // Aligned because event headers are read in place from the buffer.
        alignas(inotify_event) char buffer[4096];
        ssize_t length = 0;
        while ((length = read(fd_, buffer, sizeof(buffer))) > 0) {
            for (char* at = buffer; at < buffer + length;) {
                const auto* event = reinterpret_cast<const inotify_event*>(at);
                seen.push_back(std::string((event->mask & IN_DELETE) != 0 ? "delete " : "moved ") + event->name);
                // Records vary in length: a fixed header is followed by len bytes of name,
                // including its padding.
                at += sizeof(inotify_event) + event->len;
            }
        }
        return seen;
    }

private:
    int fd_;
};

TEST_F(GgufConversionTest, ReplacesAnExistingOutputOnlyByOneRename) {
    const fs::path model = write_model({{"w", "F32", {2}, f32_bytes({1, 2})}});
    fs::create_directories(output().parent_path());
    write("out/voice.gguf", "previous container");
    write("out/voice.gguf.tmp", "stale");
    // Overwriting is off and the input is missing too, yet the error is about the output, so the
    // existing file is noticed before the inputs are looked at.
    EXPECT_EQ(error_of([&] {
                  convert_tensor_sources_to_gguf({{root_ / "missing.safetensors", ""}}, output(), TensorStorageType::native,
                                                 false, false, model_dir(), {}, std::nullopt, {});
              }),
              "GGUF output already exists: " + output().string());

    // A failure while writing tensors leaves the old output and no temporary file.
    GgufConversionOptions options;
    const fs::path scalar = write_model({{"s", "F32", {}, f32_bytes({1})}}, "scalar.safetensors");
    // A scalar cannot be converted to f16, and the override insists on it, whereas a general f16
    // request leaves rank 0 alone.
    options.tensor_type_overrides = {{"s", TensorStorageType::f16}};
    EXPECT_EQ(error_of([&] { convert({{scalar, ""}}, TensorStorageType::native, options); }),
              "tensor rank must be between 1 and 4");
    EXPECT_EQ(io::read_text_file(output()), "previous container");
    EXPECT_FALSE(fs::exists(fs::path(output().native() + ".tmp")));

    // The failed run removed the temporary file, so it is put back before the successful one.
    write("out/voice.gguf.tmp", "stale");
    // Started after the setup, so that the events come from the conversion alone.
    const DeletionWatch watch(output().parent_path());
    convert({{model, ""}}, TensorStorageType::native);
    EXPECT_EQ(open_tensor_source(output())->require_f32("w", {2}), (std::vector<float>{1, 2}));
    // The stale temporary file goes; the old output is never deleted, only replaced.
    EXPECT_EQ(watch.events(), (std::vector<std::string>{"delete voice.gguf.tmp", "moved voice.gguf"}));
}

}  // namespace
}  // namespace engine::assets
