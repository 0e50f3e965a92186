// The GGUF reader's refusal of a file that names one tensor twice: the first and the repeated
// index in the log, any number of tensors before it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "ggml.h"
#include "gguf.h"
#include "ggml_test_context.h"

namespace {

// unique_ptr skips the deleter for a null pointer, so a refused load needs no special handling.
struct GgufHandleFree {
    void operator()(gguf_context* ctx) const { gguf_free(ctx); }
};
using GgufHandle = std::unique_ptr<gguf_context, GgufHandleFree>;

// Collects everything ggml logs while it is alive. The callback is global and holds this object's
// address, so keep one at a time and don't copy or move it; the destructor puts back the default
// logger, not an earlier one.
class GgufLog {
public:
    GgufLog() {
        ggml_log_set([](ggml_log_level, const char* line, void* user) { static_cast<GgufLog*>(user)->text += line; },
                     this);
    }
    ~GgufLog() { ggml_log_set(nullptr, nullptr); }
    std::string text;
};

// A file of one-element tensors with the given names. The writer refuses a repeated name, so a
// repeat is written under a stand-in name of the same length and put in place in the bytes.
std::string write_names(const std::vector<std::string>& names) {
    // Declared before the writer and so freed after it: the added tensors' data stays in this
    // context and is read when the file is written.
    auto ctx = tensor_ext_test::make_context();
    GgufHandle out(gguf_init_empty());
    std::vector<std::pair<std::string, std::string>> repeats;
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::string name = names[i];
        // Searches only the names before i, so the first occurrence keeps its real name and each
        // later one counts as a repeat.
        if (std::find(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(i), name) !=
            names.begin() + static_cast<std::ptrdiff_t>(i)) {
            std::string stand_in(name.size(), 'Q');
            stand_in.replace(0, std::to_string(i).size(), std::to_string(i));
            repeats.emplace_back(stand_in, name);
            name = stand_in;
        }
        ggml_tensor* t = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 1);
        ggml_set_name(t, name.c_str());
        *static_cast<float*>(t->data) = 0.0f;
        gguf_add_tensor(out.get(), t);
    }
    const std::string path = ::testing::TempDir() + "gguf_tensor_names.gguf";
    EXPECT_TRUE(gguf_write_to_file(out.get(), path.c_str(), /*only_meta=*/false));
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    for (const auto& [stand_in, name] : repeats) {
        const std::size_t at = bytes.find(stand_in);
        EXPECT_NE(at, std::string::npos);
        EXPECT_EQ(bytes.find(stand_in, at + 1), std::string::npos);
        bytes.replace(at, name.size(), name);
    }
    // The temporary stream closes at the end of this statement, so the bytes are on file before
    // the caller opens the path.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
}

// Zero padding gives every index up to 9999 a name of 41 characters, which fits the buffer and
// ggml's default limit of 64.
std::string layer_name(int i) {
    char name[48];
    std::snprintf(name, sizeof name, "model.layers.%04d.self_attn.q_proj.weight", i);
    return name;
}

TEST(GgufTensorNames, ARepeatedNameIsRefusedWithBothIndices) {
    std::vector<std::string> many;
    for (int i = 0; i < 3000; ++i) many.push_back(layer_name(i));
    std::vector<std::string> many_repeated = many;
    // Lands at index 3000, after indices 0 to 2999, so the expected pair is 1234 and 3000.
    many_repeated.push_back(layer_name(1234));

    struct Case {
        std::vector<std::string> names;
        std::string log;  // empty: the file loads
    };
    const Case cases[] = {
        {{"w.a", "w.b", "w.c"}, ""},
        {{"w.a", "w.b", "w.a"}, "duplicate tensor name 'w.a' for tensors 0 and 2"},
        {{"w.b", "w.a", "w.a"}, "duplicate tensor name 'w.a' for tensors 1 and 2"},
        {{"w.a", "w.a", "w.b"}, "duplicate tensor name 'w.a' for tensors 0 and 1"},
        {many, ""},
        {many_repeated, "duplicate tensor name '" + layer_name(1234) + "' for tensors 1234 and 3000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.names.size());
        const std::string path = write_names(c.names);
        // Created after the file is written, so it holds only the reader's messages.
        GgufLog log;
        gguf_init_params params{};
        params.no_alloc = true;
        GgufHandle in(gguf_init_from_file(path.c_str(), params));
        // Removed before the checks because a failing ASSERT leaves the test at once.
        std::remove(path.c_str());
        if (c.log.empty()) {
            ASSERT_NE(in, nullptr) << log.text;
            ASSERT_EQ(gguf_get_n_tensors(in.get()), static_cast<int64_t>(c.names.size()));
            for (std::size_t i = 0; i < c.names.size(); ++i) {
                // The lookup returns the tensor's index, so this also checks that file order is
                // kept.
                EXPECT_EQ(gguf_find_tensor(in.get(), c.names[i].c_str()), static_cast<int64_t>(i));
            }
        } else {
            EXPECT_EQ(in, nullptr);
            EXPECT_NE(log.text.find(c.log), std::string::npos) << log.text;
        }
    }
}

}  // namespace
