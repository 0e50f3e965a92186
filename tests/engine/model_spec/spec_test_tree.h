#pragma once

#include "engine/assets/gguf_container_format.h"
#include "engine/io/json.h"
#include "tests/engine/model_spec/json_patch.h"

#include <gtest/gtest.h>

#include "gguf.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace model_spec_test {

namespace fs = std::filesystem;

// The fixture documents the validator tests patch: a complete schema-version-1 document of the
// family "demo_tts" (no builtin row) and a legacy one of "demo_legacy".
inline Value fixture_document(const std::string& name) {
    return engine::io::json::parse_file(fs::path(QUILLMARSH_FIXTURES_DIR) / "model_spec" / name);
}

inline Value v1_document() {
    return fixture_document("v1_base.json");
}

// A legacy document (no "schema_version") of the family.
inline Value legacy_document(const std::string& family) {
    return with_value(fixture_document("legacy_base.json"), "/family", Value::make_string(family));
}

// A scratch tree per test. The working directory moves into root/work/deep for the test and
// back afterwards, so the upward search for model_specs/ sees only the tree (and whatever lies
// above the temporary directory). The working directory is process-wide: these tests live in
// binaries of their own, where tests run one after another.
class SpecTreeTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        root_ = fs::path(::testing::TempDir()) /
                (std::string("engine_model_spec_") + info->test_suite_name() + "_" + info->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "work" / "deep");
        root_ = fs::canonical(root_);
        previous_directory_ = fs::current_path();
        fs::current_path(root_ / "work" / "deep");
    }

    void TearDown() override {
        fs::current_path(previous_directory_);
        fs::remove_all(root_);
    }

    // root/relative with the text, parent directories created.
    fs::path write(const std::string& relative, std::string_view text) const {
        const fs::path path = root_ / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }

    fs::path write_json(const std::string& relative, const Value& document) const {
        return write(relative, engine::io::json::stringify(document));
    }

    // A GGUF without tensors, embedding the specification when a family is given.
    fs::path write_gguf(const std::string& relative, const std::optional<std::string>& family = std::nullopt,
                        const std::string& json = {}) const {
        std::unique_ptr<gguf_context, decltype(&gguf_free)> gguf(gguf_init_empty(), gguf_free);
        if (family) {
            engine::assets::set_gguf_embedded_model_spec(gguf.get(), *family, json);
        }
        return write_gguf_context(relative, gguf.get());
    }

    fs::path write_gguf(const std::string& relative, const Value& embedded) const {
        return write_gguf(relative, embedded.require("family").as_string(), engine::io::json::stringify(embedded));
    }

    fs::path write_gguf_context(const std::string& relative, const gguf_context* gguf) const {
        const fs::path path = root_ / relative;
        fs::create_directories(path.parent_path());
        EXPECT_TRUE(gguf_write_to_file(gguf, path.c_str(), false)) << path;
        return path;
    }

    fs::path root_;
    fs::path previous_directory_;
};

}  // namespace model_spec_test
