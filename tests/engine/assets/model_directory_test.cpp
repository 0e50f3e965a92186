/*
 * Tests how a given path, either a directory or a file, becomes a model directory plus an optional
 * GGUF file. Small trees are written under root_ with write_model, whose second argument lists the
 * files to embed. A GGUF with embedded files leads to an unpacked cache folder, whose lifetime the
 * last test follows.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "engine/assets/model_directory.h"
#include "engine/io/files.h"
#include "tests/engine/assets/assets_test_support.h"
#include "tests/engine/assets/gguf_sidecar_test_file.h"

namespace {

namespace fs = std::filesystem;
using assets_test::error_of;
using engine::assets::directory_gguf_files;
using engine::assets::find_directory_gguf;
using engine::assets::prepare_model_directory;

class ModelDirectoryTest : public assets_test::SidecarCacheTest {};

TEST_F(ModelDirectoryTest, ListsTheDirectorysOwnGgufFilesInOrder) {
    const fs::path d = root_ / "d";
    // Written out of order and with an upper-case extension, to show that the listing sorts and
    // ignores case. The nested file, the directory named dir.gguf and the text file must all stay
    // out.
    write_model(d / "b.GGUF", {});
    write_model(d / "a.gguf", {});
    write_model(d / "sub" / "c.gguf", {});
    fs::create_directories(d / "dir.gguf");
    std::ofstream(d / "notes.txt") << "x";
    EXPECT_EQ(directory_gguf_files(d), (std::vector<fs::path>{d / "a.gguf", d / "b.GGUF"}));
    // A file or a missing path gives an empty list, not an error.
    EXPECT_TRUE(directory_gguf_files(d / "a.gguf").empty());
    EXPECT_TRUE(directory_gguf_files(root_ / "missing").empty());

    // Two candidates and no model.gguf: no choice is made.
    EXPECT_FALSE(find_directory_gguf(d));
    write_model(d / "model.gguf", {});
    // Three candidates now, and the name model.gguf decides. In sub the sole candidate wins
    // whatever it is called.
    EXPECT_EQ(find_directory_gguf(d), d / "model.gguf");
    EXPECT_EQ(find_directory_gguf(d / "sub"), d / "sub" / "c.gguf");
}

TEST_F(ModelDirectoryTest, PreparesDirectoriesAndFiles) {
    const fs::path two = root_ / "two";
    write_model(two / "a.gguf", {});
    write_model(two / "b.gguf", {});
    // An ambiguous directory is still accepted; it just comes back without a GGUF file.
    auto prepared = prepare_model_directory(two, "model.gguf");
    EXPECT_EQ(prepared.model_directory, fs::weakly_canonical(two));
    EXPECT_FALSE(prepared.gguf_file);

    const fs::path one = root_ / "one";
    write_model(one / "a.gguf", {});
    // The default name does not exist here, so the only GGUF present is taken.
    prepared = prepare_model_directory(one, "model.gguf");
    EXPECT_EQ(prepared.model_directory, fs::weakly_canonical(one));
    EXPECT_EQ(prepared.gguf_file, fs::weakly_canonical(one / "a.gguf"));

    // A non-GGUF default file is used as it is, with no GGUF to load.
    std::ofstream(one / "model.safetensors") << "x";
    // a.gguf lies in the same directory, yet naming another file explicitly keeps it from being
    // picked up.
    prepared = prepare_model_directory(one / "model.safetensors", "model.gguf");
    EXPECT_EQ(prepared.model_directory, fs::weakly_canonical(one));
    EXPECT_FALSE(prepared.gguf_file);

    const fs::path missing = root_ / "nothing-here";
    EXPECT_EQ(error_of([&] { prepare_model_directory(missing, "model.gguf"); }),
              "model path does not exist: " + missing.native());
}

TEST_F(ModelDirectoryTest, AGgufWithEmbeddedFilesIsReadFromItsUnpackedFolder) {
    const fs::path model = write_model(root_ / "packed" / "model.gguf", {{"config.json", "{\"a\": 1}"}});
    // Giving the directory or the file itself has to lead to the same result.
    for (const fs::path& given : {model.parent_path(), model}) {
        const auto prepared = prepare_model_directory(given, "model.gguf");
        EXPECT_EQ(prepared.gguf_file, fs::weakly_canonical(model));
        // config.json exists only inside the GGUF, so reading it from another directory proves
        // that it was unpacked there.
        EXPECT_NE(prepared.model_directory, fs::weakly_canonical(model.parent_path()));
        EXPECT_EQ(engine::io::read_text_file(prepared.model_directory / "config.json"), "{\"a\": 1}");
    }
}

// The unpacked folder is a cache entry that no pruning removes while the preparation, or a
// resource bundle given its lease, still lives.
TEST_F(ModelDirectoryTest, AnUnpackedFolderStaysWhileItsPreparationLives) {
    const fs::path model = write_model(root_ / "packed" / "model.gguf", {{"config.json", "{}"}});
    // Held by pointer so that the test can end its life at a chosen moment.
    auto prepared = std::make_unique<engine::assets::PreparedModelDirectory>(prepare_model_directory(model, "model.gguf"));
    // Copied out, because the path is still needed after the reset.
    const fs::path folder = prepared->model_directory;
    const fs::path cache = folder.parent_path();
    engine::assets::prune_sidecar_cache(cache, 0, std::chrono::seconds(0));
    EXPECT_TRUE(fs::exists(folder / "config.json"));
    prepared.reset();
    // The same call with the same zero limits as before. Only the end of the preparation differs,
    // so that is what had kept the folder.
    engine::assets::prune_sidecar_cache(cache, 0, std::chrono::seconds(0));
    EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
