/*
 * Checks the helpers around RKNN engine files: finding a file from its configured name, reading it
 * whole, wording failures, and planning how many bytes a model's engines need. Nothing here runs
 * an engine; the files hold a few arbitrary bytes, and their presence, type and size are what
 * count. Most tests share one small model directory that the fixture lays out afresh before each
 * of them.
 */
#include "engine/runtime/rknn_engine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/engine/io/error_message.h"
#include "tests/engine/io/scratch_directory.h"

namespace {

namespace fs = std::filesystem;
using namespace engine;

// The engine files have different sizes (3, 5, 0 and 7 bytes), so a wrong total in a plan also
// hints at which file was counted or left out.
class RknnEngineFiles : public io_test::ScratchDirectoryTest {
protected:
    void SetUp() override {
        // The base class goes first, because root_ is used from the next line on.
        ScratchDirectoryTest::SetUp();
        model_dir_ = root_ / "model";
        // A directory inside the model directory serves the tests in which a path exists but is no
        // regular file. Creating it also creates the model directory that the writes below go
        // into.
        fs::create_directories(model_dir_ / "engines");
        write("model/a.rknn", "AAA");
        write("model/b.rknn", "BBBBB");
        write("model/empty.rknn", "");
        write("model/model.gguf", "GGUF");
        write("elsewhere.rknn", std::string(7, 'E'));
    }

    // Plans list files in this form, with links and dots resolved. Comparing raw paths could fail
    // where the scratch directory itself is reached through a link.
    std::string canonical(const fs::path& path) const { return fs::weakly_canonical(path).string(); }

    fs::path model_dir_;
};

// Reduces a plan to pairs that compare with a single ==. The order is kept, so the tests also fix
// the order in which engines are listed.
std::vector<std::pair<std::string, std::uint64_t>> engines_of(const runtime::ModelResourcePlan& plan) {
    std::vector<std::pair<std::string, std::uint64_t>> listed;
    for (const runtime::ModelEngineRequirement& engine : plan.engines) {
        listed.emplace_back(engine.path, engine.bytes);
    }
    return listed;
}

TEST_F(RknnEngineFiles, ResolvesNamesAgainstTheModelDirectory) {
    const std::string absolute = (root_ / "elsewhere.rknn").string();
    struct Case {
        const char* name;
        std::string engine;
        fs::path dir;
        std::string expected;
    };
    // A name is joined to the directory when the joined path exists; otherwise it comes back
    // unchanged. "a.rknn" becomes the full path, while "missing.rknn" stays a bare name and an
    // absolute path is not touched.
    const std::vector<Case> cases = {
        {"empty name", "", model_dir_, ""},
        {"empty directory", "a.rknn", {}, "a.rknn"},
        {"file in the directory", "a.rknn", model_dir_, (model_dir_ / "a.rknn").string()},
        {"any file type counts", "engines", model_dir_, (model_dir_ / "engines").string()},
        {"missing: tried from the working directory later", "missing.rknn", model_dir_, "missing.rknn"},
        {"absolute path kept", absolute, model_dir_, absolute},
        {"absolute path kept even when missing", "/no/such/engine.rknn", model_dir_, "/no/such/engine.rknn"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rknn::resolve_engine_path(c.engine, c.dir), c.expected) << c.name;
    }
}

TEST_F(RknnEngineFiles, ReadsAWholeEngineFile) {
    // The length is passed because the text starts with a zero byte: without it the string would
    // end there and be empty. Four escaped bytes and five plain characters make nine.
    const std::string bytes("\x00\x01\xff\x7f rknn", 9);
    const fs::path path = write("model/binary.rknn", bytes);
    const std::vector<std::uint8_t> read = rknn::read_engine(path.string(), "decoder");
    EXPECT_EQ(std::string(read.begin(), read.end()), bytes);
}

TEST_F(RknnEngineFiles, ReadRefusesMissingEmptyAndDirectoryPaths) {
    const std::string empty = (model_dir_ / "empty.rknn").string();
    const std::string missing = (model_dir_ / "missing.rknn").string();
    const std::string directory = (model_dir_ / "engines").string();
    // An empty file can be opened but is refused all the same, with its own message; the other two
    // paths count as impossible to open.
    EXPECT_EQ(io_test::error_of([&] { rknn::read_engine(empty, "decoder"); }), "decoder: model " + empty + " is empty");
    EXPECT_EQ(io_test::error_of([&] { rknn::read_engine(missing, "decoder"); }), "decoder: cannot open model " + missing);
    // A directory must not be taken for a file of enormous size.
    EXPECT_EQ(io_test::error_of([&] { rknn::read_engine(directory, "decoder"); }), "decoder: cannot open model " + directory);
}

// The status text is pure formatting and does not look at the code, so 0 also reads as a failure.
// With the runtime absent, the two queries answer with an empty text and zero instead of throwing,
// and the engine file need not exist.
TEST(RknnEngine, StatusMessagesAndTheAbsentRuntime) {
    EXPECT_EQ(rknn::status("flow estimator", "rknn_init", -5), "flow estimator: rknn_init failed with code -5");
    EXPECT_EQ(rknn::status("decoder", "rknn_run", 0), "decoder: rknn_run failed with code 0");
    EXPECT_EQ(rknn::driver_report(), "");
    EXPECT_EQ(rknn::engine_memory_mib("anything.rknn", "decoder"), 0);
}

TEST_F(RknnEngineFiles, PlansEachExistingEngineFileOnce) {
    const std::string a = canonical(model_dir_ / "a.rknn");
    const std::string b = canonical(model_dir_ / "b.rknn");
    const std::string elsewhere = canonical(root_ / "elsewhere.rknn");
    struct Case {
        const char* name;
        std::vector<std::string> entries;
        fs::path model_path;
        std::vector<std::pair<std::string, std::uint64_t>> expected;
    };
    // Entries are split at commas but not trimmed, so " b.rknn" keeps its blank, matches no file
    // and is left out. Repeats are found by canonical path: "./a.rknn" and "engines/../a.rknn" are
    // the same file as "a.rknn" and add nothing. The first row therefore totals 3 + 5 = 8 bytes,
    // not 11.
    const std::vector<Case> cases = {
        {"a comma list and a repeat", {"a.rknn,b.rknn", "a.rknn"}, model_dir_, {{a, 3}, {b, 5}}},
        {"a file model path plans against its directory", {"b.rknn"}, model_dir_ / "model.gguf", {{b, 5}}},
        {"another spelling of the same file", {"a.rknn", "./a.rknn", "engines/../a.rknn"}, model_dir_, {{a, 3}}},
        {"absolute path outside the model directory", {(root_ / "elsewhere.rknn").string()}, model_dir_,
         {{elsewhere, 7}}},
        {"a blank after the comma names another file", {"a.rknn, b.rknn"}, model_dir_, {{a, 3}}},
        {"empty names are skipped", {",,b.rknn,", ""}, model_dir_, {{b, 5}}},
        {"missing files and directories are left out", {"missing.rknn,engines"}, model_dir_, {}},
        {"an empty file needs nothing", {"empty.rknn"}, model_dir_, {{canonical(model_dir_ / "empty.rknn"), 0}}},
        {"no entries", {}, model_dir_, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const runtime::ModelResourcePlan plan = rknn::engine_resources(c.entries, c.model_path);
        EXPECT_EQ(engines_of(plan), c.expected);
        // The total is worked out from the expected list, which ties it to the engines shown: a
        // file counted twice or missed makes the two disagree.
        std::uint64_t total = 0;
        for (const auto& [path, bytes] : c.expected) {
            total += bytes;
        }
        EXPECT_EQ(plan.total_bytes, total);
    }
}

}  // namespace
