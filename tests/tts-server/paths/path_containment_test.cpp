// Root containment against a real directory tree: links, "..", a sibling whose name begins
// with the root's, outputs whose parent must exist, and NUL bytes.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/tts-server/support/speech_server_fixture.h"
#include "tts-server/src/paths/path_containment.h"

namespace qmtts {
namespace {

namespace fs = std::filesystem;
using tts_server_testing::TemporaryRoot;

// Each test gets a fresh tree with three links in r: leak and leakdir lead out of it, alias stays
// inside. The targets outside really exist, so a refusal comes from where they lie and not from
// their being absent.
class PathContainmentTest : public ::testing::Test {
protected:
    void SetUp() override {
        // root R and, beside it, Rx and outside/.
        base_ = std::make_unique<TemporaryRoot>();
        root_ = base_->path() + "/r";
        fs::create_directories(root_ + "/sub");
        // As plain text, the path of rx/m.gguf begins with the path of r, so a comparison that
        // ignores the separator after the root would let it in.
        fs::create_directories(base_->path() + "/rx");
        fs::create_directories(base_->path() + "/outside");
        for (const std::string& file : {root_ + "/m.gguf", root_ + "/sub/v.wav", base_->path() + "/rx/m.gguf",
                                        base_->path() + "/outside/secret"}) {
            std::ofstream(file) << "x";
        }
        fs::create_symlink(base_->path() + "/outside/secret", root_ + "/leak");
        fs::create_symlink(base_->path() + "/outside", root_ + "/leakdir");
        fs::create_symlink(root_ + "/sub/v.wav", root_ + "/alias");
    }

    std::unique_ptr<TemporaryRoot> base_;
    std::string root_;
};

TEST_F(PathContainmentTest, ExistingFilesMustResolveStrictlyInsideTheRoot) {
    // An expected nullopt means refused. Accepted paths come back resolved, so alias gives
    // sub/v.wav, and a folder such as r/sub passes as well as a file. The NUL is added as a
    // one-character string because a literal would end at it; cut off there, the path would name
    // the existing r/m.gguf.
    const struct {
        std::string path;
        std::optional<std::string> expected;
    } cases[] = {
        {root_ + "/m.gguf", root_ + "/m.gguf"},
        {root_ + "/sub/../m.gguf", root_ + "/m.gguf"},
        {root_ + "//sub/./v.wav", root_ + "/sub/v.wav"},
        {root_ + "/alias", root_ + "/sub/v.wav"},
        {root_ + "/sub", root_ + "/sub"},
        {root_, std::nullopt},
        {root_ + "/", std::nullopt},
        {root_ + "/sub/..", std::nullopt},
        {root_ + "/../outside/secret", std::nullopt},
        {root_ + "/../rx/m.gguf", std::nullopt},
        {base_->path() + "/rx/m.gguf", std::nullopt},
        {root_ + "/leak", std::nullopt},
        {root_ + "/leakdir/secret", std::nullopt},
        {root_ + "/missing", std::nullopt},
        {"/etc/passwd", std::nullopt},
        {"", std::nullopt},
        {root_ + "/m.gguf" + std::string(1, '\0') + "x", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(contained_existing(root_, c.path), c.expected) << c.path;
}

TEST_F(PathContainmentTest, OutputsNeedAnExistingParentAtOrBelowTheRoot) {
    // The target does not exist and would lie outside the root, yet the path is accepted below,
    // since only the parent folder is resolved.
    fs::create_symlink(base_->path() + "/outside/new.wav", root_ + "/dangling.wav");
    // An existing file is no obstacle, as r/m.gguf shows. Paths ending in a slash, "." or ".." are
    // refused even where they lead to a real folder, because they leave no file name to write.
    const struct {
        std::string path;
        std::optional<std::string> expected;
    } cases[] = {
        {root_ + "/out.wav", root_ + "/out.wav"},
        {root_ + "/m.gguf", root_ + "/m.gguf"},
        {root_ + "/sub/../out.wav", root_ + "/out.wav"},
        {root_ + "/sub//out.wav", root_ + "/sub/out.wav"},
        // The name itself is not resolved: the rename replaces a link, it never follows it.
        {root_ + "/dangling.wav", root_ + "/dangling.wav"},
        {root_ + "/missing-dir/out.wav", std::nullopt},
        {root_ + "/", std::nullopt},
        {root_ + "/.", std::nullopt},
        {root_ + "/sub/..", std::nullopt},
        {root_ + "/../out.wav", std::nullopt},
        {root_ + "/leakdir/out.wav", std::nullopt},
        {base_->path() + "/rx/out.wav", std::nullopt},
        {"/out.wav", std::nullopt},
        {"", std::nullopt},
        {root_ + "/out" + std::string(1, '\0') + ".wav", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(contained_output(root_, c.path), c.expected) << c.path;
}

TEST_F(PathContainmentTest, BareNamesAreTakenFromTheCurrentDirectory) {
    // The current directory belongs to the whole process, so it has to be put back for the tests
    // that follow. The checks in between are EXPECTs, which carry on after a failure and so still
    // reach the last line.
    const fs::path previous = fs::current_path();
    fs::current_path(root_ + "/sub");
    EXPECT_EQ(contained_output(root_, "out.wav"), root_ + "/sub/out.wav");
    EXPECT_EQ(contained_existing(root_, "v.wav"), root_ + "/sub/v.wav");
    // From beside the root the same bare name out.wav falls outside and is refused, while r/m.gguf
    // leads back in.
    fs::current_path(base_->path());
    EXPECT_EQ(contained_output(root_, "out.wav"), std::nullopt);
    EXPECT_EQ(contained_existing(root_, "r/m.gguf"), root_ + "/m.gguf");
    fs::current_path(previous);
}

}  // namespace
}  // namespace qmtts
