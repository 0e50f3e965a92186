/*
 * Checks where a family's model document is found and how it is then read. A scope object installs
 * an override and a model path for the current thread; the lookups return a real path or a pseudo
 * path such as "@gguf/demo_tts.json", and the load functions turn either into a document. Package
 * and contract lookups search in different orders, and each order is tested by putting competing
 * documents in several places. The suite names are aliases of one fixture, whose tree holds the
 * files and the working directory.
 */
#include "engine/model_spec/spec_lookup.h"

#include "tests/engine/io/error_message.h"
#include "tests/engine/model_spec/spec_test_tree.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace ms = engine::model_spec;
namespace json = engine::io::json;
using io_test::error_of;
namespace fs = std::filesystem;
using fs::path;
using model_spec_test::legacy_document;
using model_spec_test::v1_document;
using model_spec_test::Value;
using model_spec_test::with_value;

// The package and contract lookups fail with different texts, which list the remedies in different
// orders, so each needs its own constant.
const std::string not_found_demo =
    "model spec not found for family 'demo_tts' (provide --model-spec-override, embed it in the GGUF, enable "
    "VOCALITH_DEPLOYMENT_BUILD, or install model_specs/demo_tts.json)";
const std::string contract_not_found_demo =
    "model contract spec not found for family 'demo_tts' (provide --model-spec-override, install "
    "model_specs/demo_tts.json, enable VOCALITH_DEPLOYMENT_BUILD, or embed it in the GGUF)";

// The hint for a directory with exactly one GGUF. It names the file and not the directory, so
// callers pass the path of the file.
std::string one_gguf_hint(const std::string& family, const path& gguf) {
    return "GGUF has no embedded model spec for family '" + family + "': " + gguf.string() + "; install model_specs/" +
           family + ".json next to it, or pass --model-spec-override";
}

// The builtin cosyvoice3 document with a display name that tells it apart.
Value marked_cosyvoice3(const std::string& display_name) {
    // The family stays "cosyvoice3", so a lookup for that family accepts the copy wherever it is
    // put, and the display name tells which copy was read.
    const Value builtin = ms::load_contract_spec("@builtin/cosyvoice3.json");
    return with_value(builtin, "/display_name", Value::make_string(display_name));
}

// Reads through load_spec, which validates, so a test must hand it a complete document.
std::string display_name_at(const path& spec_path) {
    return ms::load_spec(spec_path).require("display_name").as_string();
}

using PackageLookup = model_spec_test::SpecTreeTest;
using ContractLookup = model_spec_test::SpecTreeTest;
using LookupScope = model_spec_test::SpecTreeTest;
using SpecReading = model_spec_test::SpecTreeTest;

// Covers an override given as a file, as a directory, as a relative path and as a path that does
// not exist.
TEST_F(PackageLookup, OverrideFileOrDirectory) {
    const path other_family = write_json("overrides/any.json", legacy_document("something_else"));
    const path in_directory = write_json("overrides/demo_tts.json", legacy_document("demo_tts"));
    {
        // An explicit file is taken whatever family it describes.
        const ms::ScopedSpecOverride scope(other_family, {});
        EXPECT_EQ(ms::default_package_spec_path("demo_tts"), other_family);
        EXPECT_EQ(ms::find_contract_spec_path("demo_tts"), other_family);
    }
    {
        // For a directory the lookup adds "<family>.json" to it, so "demo_tts" finds
        // overrides/demo_tts.json and any.json beside it is not considered.
        const ms::ScopedSpecOverride scope(root_ / "overrides", {});
        EXPECT_EQ(ms::default_spec_path("demo_tts"), in_directory);
        // A directory without a file for the family is an error in both lookups; the search does
        // not go on to the other places.
        EXPECT_EQ(error_of([] { ms::default_package_spec_path("absent"); }),
                  "model spec override not found: " + (root_ / "overrides" / "absent.json").string());
        EXPECT_EQ(error_of([] { ms::default_contract_spec_path("absent"); }),
                  "model spec override not found: " + (root_ / "overrides" / "absent.json").string());
    }
    {
        // A relative override is taken from the working directory.
        write_json("work/deep/local/demo_tts.json", legacy_document("demo_tts"));
        const ms::ScopedSpecOverride scope(path("local"), {});
        // The test's working directory is work/deep below the root, and the path comes back
        // absolute.
        EXPECT_EQ(ms::default_package_spec_path("demo_tts"), root_ / "work/deep/local/demo_tts.json");
    }
    // The family here has a builtin row, yet the missing override is reported: an explicit choice
    // is not replaced by another document.
    const ms::ScopedSpecOverride scope(root_ / "missing.json", {});
    EXPECT_EQ(error_of([] { ms::default_package_spec_path("cosyvoice3"); }),
              "model spec override not found: " + (root_ / "missing.json").string());
}

TEST_F(PackageLookup, EmbeddedOverride) {
    write_gguf("other/model.gguf", legacy_document("other_family"));
    write_gguf("plain/model.gguf");
    write_gguf("own/model.gguf", legacy_document("demo_tts"));
    // This path is a keyword and not a file name: it asks for the document inside the GGUF of the
    // active model.
    const std::optional<path> embedded = path("embedded");
    {
        // The model path is a directory; the GGUF inside it is found and its document compared
        // with the family asked for.
        const ms::ScopedSpecOverride scope(embedded, root_ / "other");
        EXPECT_EQ(error_of([] { ms::default_package_spec_path("demo_tts"); }),
                  "GGUF embeds model spec for family 'other_family', not 'demo_tts'");
    }
    for (const char* model : {"plain", "missing_directory"}) {
        const ms::ScopedSpecOverride scope(embedded, root_ / model);
        // The builtin row does not stand in for a missing embedded document.
        EXPECT_EQ(error_of([] { ms::default_package_spec_path("cosyvoice3"); }),
                  "model spec override 'embedded' requires a GGUF with an embedded model spec for family "
                  "'cosyvoice3'")
            << model;
    }
    // A legacy document satisfies the package lookup here. The contract lookup refuses the same
    // combination, as EmbeddedOverrideNeedsACurrentDocument shows.
    const ms::ScopedSpecOverride scope(embedded, root_ / "own");
    EXPECT_EQ(ms::default_package_spec_path("demo_tts"), path("@gguf/demo_tts.json"));
}

// Three documents for one family compete with the builtin row, and their display names show which
// one was read.
TEST_F(PackageLookup, EmbeddedDocumentWinsOverBuiltinRowAndFiles) {
    const path gguf = write_gguf("model/model.gguf", marked_cosyvoice3("from the GGUF"));
    write_json("model/model_specs/cosyvoice3.json", marked_cosyvoice3("beside the model"));
    write_json("model_specs/cosyvoice3.json", marked_cosyvoice3("in a parent of the working directory"));
    // Runs once with the directory and once with the file, since both must lead to the same
    // embedded document.
    for (const path& model_path : {root_ / "model", gguf}) {
        const ms::ScopedSpecOverride scope(std::nullopt, model_path);
        const path found = ms::default_package_spec_path("cosyvoice3");
        EXPECT_EQ(found, path("@gguf/cosyvoice3.json"));
        EXPECT_EQ(display_name_at(found), "from the GGUF");
        // A GGUF with a document of another family ends the lookup with an error. It is not passed
        // over as a file of another family would be.
        EXPECT_EQ(error_of([] { ms::default_package_spec_path("chatterbox"); }),
                  "GGUF embeds model spec for family 'cosyvoice3', not 'chatterbox'");
    }
    // Without a model, the builtin row comes before any file.
    EXPECT_EQ(ms::default_package_spec_path("cosyvoice3"), path("@builtin/cosyvoice3.json"));
    // The unmarked name shows that the builtin row itself was read, although
    // model_specs/cosyvoice3.json is still present.
    EXPECT_EQ(display_name_at("@builtin/cosyvoice3.json"), "CosyVoice3");
}

TEST_F(PackageLookup, FilesBesideTheModelThenTheWorkingDirectoryUpwards) {
    // Every place the search looks, in the order it looks there.
    const std::vector<std::string> places = {
        "models/m/model_specs/demo_tts.json",  "models/m/demo_tts.json",
        "models/m/model_spec.json",            "models/model_specs/demo_tts.json",
        "work/deep/model_specs/demo_tts.json", "work/model_specs/demo_tts.json",
        "model_specs/demo_tts.json",
    };
    // Same-named files of another family sit in every place first; they are passed over.
    for (const std::string& place : places) {
        write_json(place, legacy_document("other_family"));
    }
    fs::create_directories(root_ / "models" / "m");
    const ms::ScopedSpecOverride scope(std::nullopt, root_ / "models" / "m");
    // With a wrong family in each place the result is the plain "not found" text: a readable
    // document of another family is not an error in itself.
    EXPECT_EQ(error_of([] { ms::default_package_spec_path("demo_tts"); }), not_found_demo);
    for (const std::string& place : places) {
        // Overwrites the same files, so from here on each place holds a match.
        write_json(place, legacy_document("demo_tts"));
    }
    // Each round removes the file just found, so the next round must find the next place: once
    // models/m/model_specs/demo_tts.json is gone, models/m/demo_tts.json has to win. Two places
    // swapped in the search would fail here.
    for (const std::string& place : places) {
        EXPECT_EQ(ms::default_package_spec_path("demo_tts"), root_ / place);
        fs::remove(root_ / place);
    }
    EXPECT_EQ(error_of([] { ms::default_package_spec_path("demo_tts"); }), not_found_demo);
}

// A model path that is a file stands for its parent directory. The content is no valid safetensors
// data, so the lookup cannot depend on reading it.
TEST_F(PackageLookup, ModelFileSearchesItsDirectory) {
    const path weights = write("models/m/model.safetensors", "not read");
    write_json("models/m/model_spec.json", legacy_document("demo_tts"));
    const ms::ScopedSpecOverride scope(std::nullopt, weights);
    EXPECT_EQ(ms::default_package_spec_path("demo_tts"), root_ / "models/m/model_spec.json");
}

// A candidate that cannot be read must be reported. Skipping it would let the valid document
// placed further along answer instead and hide the broken file.
TEST_F(PackageLookup, BrokenCandidateStopsTheSearch) {
    const path broken = write("models/m/model_spec.json", "{\"family\": ");
    write_json("work/deep/model_specs/demo_tts.json", legacy_document("demo_tts"));
    const ms::ScopedSpecOverride scope(std::nullopt, root_ / "models" / "m");
    const std::string prefix = "invalid candidate model spec '" + broken.string() +
                               "' while resolving family 'demo_tts': failed to parse json at byte ";
    // Only the beginning is compared, because the byte position and the parser's reason follow it.
    EXPECT_EQ(error_of([] { ms::default_package_spec_path("demo_tts"); }).substr(0, prefix.size()), prefix);
    // This text parses, but its family is a number. The failure is wrapped in the same message as
    // a syntax error and names the same file.
    write("models/m/model_spec.json", "{\"family\": 7}");
    EXPECT_EQ(error_of([] { ms::default_package_spec_path("demo_tts"); }),
              "invalid candidate model spec '" + broken.string() +
                  "' while resolving family 'demo_tts': json value is not a string");
}

TEST_F(PackageLookup, GgufFilesWithoutASpecificationExplainThemselves) {
    const path single = write_gguf("one/weights.gguf");
    write_gguf("two/a.gguf");
    // The upper-case extension counts as well, which is why two files are expected in the message
    // below.
    write_gguf("two/b.GGUF");
    fs::create_directories(root_ / "none");
    struct Case {
        path model;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {root_ / "one", one_gguf_hint("demo_tts", single)},
        {root_ / "two", "model directory contains 2 GGUF files: " + (root_ / "two").string() +
                            "; found: a.gguf, b.GGUF; pass one of them directly with --model, or keep a single GGUF "
                            "in the directory"},
        {root_ / "none", not_found_demo},
        // A GGUF given as the model path is no directory: nothing to hint at.
        {single, not_found_demo},
    };
    for (const Case& c : cases) {
        const ms::ScopedSpecOverride scope(std::nullopt, c.model);
        EXPECT_EQ(error_of([] { ms::default_package_spec_path("demo_tts"); }), c.expected) << c.model;
        // The helper gives the same hint without a lookup, and an empty text in the cases where
        // the lookup reports plain "not found".
        EXPECT_EQ(ms::detail::directory_gguf_hint("demo_tts"), c.expected == not_found_demo ? "" : c.expected);
    }
    // The last scope has ended, so the hint for its directory is gone as well.
    EXPECT_EQ(error_of([] { ms::default_package_spec_path("demo_tts"); }), not_found_demo);
}

// The contract order differs from the package order, where the embedded document came first.
// Documents are added step by step, and each new one must either be ignored or take over.
TEST_F(ContractLookup, WorkingDirectoryFilesComeBeforeBuiltinRowsAndBuiltinRowsBeforeTheGguf) {
    const path gguf = write_gguf("model/model.gguf", marked_cosyvoice3("from the GGUF"));
    // The model path is a GGUF with its own document, and still the builtin row is found.
    const ms::ScopedSpecOverride scope(std::nullopt, gguf);
    EXPECT_EQ(ms::find_contract_spec_path("cosyvoice3"), path("@builtin/cosyvoice3.json"));
    // Files beside the model are not searched for contracts.
    write_json("model/model_specs/cosyvoice3.json", marked_cosyvoice3("beside the model"));
    write_json("model/cosyvoice3.json", marked_cosyvoice3("beside the model"));
    EXPECT_EQ(ms::find_contract_spec_path("cosyvoice3"), path("@builtin/cosyvoice3.json"));
    // The upward search reaches the parent of the working directory. The file added next in the
    // working directory itself is nearer and replaces it.
    const path upward = write_json("work/model_specs/cosyvoice3.json", marked_cosyvoice3("up the tree"));
    EXPECT_EQ(ms::default_contract_spec_path("cosyvoice3"), upward);
    EXPECT_EQ(display_name_at(upward), "up the tree");
    const path nearer = write_json("work/deep/model_specs/cosyvoice3.json", marked_cosyvoice3("here"));
    EXPECT_EQ(ms::default_contract_spec_path("cosyvoice3"), nearer);
}

TEST_F(ContractLookup, EmbeddedDocuments) {
    const Value v1 = v1_document();
    const path current = write_gguf("current/model.gguf", v1);
    const path legacy = write_gguf("legacy/model.gguf", legacy_document("demo_tts"));
    const path bare = write_gguf("bare/model.gguf");
    // Two GGUF files in one directory: neither is chosen, and the message lists them by name.
    write_gguf("legacy_pair/model.gguf", legacy_document("demo_tts"));
    write_gguf("legacy_pair/spare.gguf");
    const std::string legacy_message =
        "GGUF for family 'demo_tts' embeds a legacy model spec, but no current schema-v1 model contract was found. "
        "Install model_specs/demo_tts.json, enable VOCALITH_DEPLOYMENT_BUILD, regenerate the GGUF, or pass "
        "--model-spec-override.";
    const std::string no_spec =
        "GGUF for family 'demo_tts' does not embed an Vocalith model spec: " + bare.string() +
        ". Published GGUF packages must embed a model spec; regenerate the GGUF or pass --model-spec-override.";
    struct Case {
        path model;
        std::string contract;  // the path found, or the error of default_contract_spec_path
    };
    // The legacy document gives three different messages: given as a file, the legacy text; in a
    // directory alone, the hint to install a document; beside a second GGUF, the list of files.
    // The GGUF without a document gives the same text for file and directory.
    const std::vector<Case> cases = {
        {current, "@gguf/demo_tts.json"},
        {root_ / "current", "@gguf/demo_tts.json"},
        {legacy, legacy_message},
        {root_ / "legacy", one_gguf_hint("demo_tts", legacy)},
        {root_ / "legacy_pair", "model directory contains 2 GGUF files: " + (root_ / "legacy_pair").string() +
                                    "; found: model.gguf, spare.gguf; pass one of them directly with --model, or "
                                    "keep a single GGUF in the directory"},
        {bare, no_spec},
        {root_ / "bare", no_spec},
        {root_ / "no_such_model", contract_not_found_demo},
    };
    for (const Case& c : cases) {
        const ms::ScopedSpecOverride scope(std::nullopt, c.model);
        // A path that was found is compared inside the lambda. An exception skips that comparison,
        // and its text is checked on the next line instead, so "<no error>" is acceptable there: a
        // wrong path has already been recorded as a failure.
        const std::string found = error_of([&] { EXPECT_EQ(ms::default_contract_spec_path("demo_tts"), c.contract); });
        EXPECT_TRUE(found == "<no error>" || found == c.contract) << c.model << ": " << found;
    }
    {
        // The same legacy GGUF that makes default_contract_spec_path throw gives nullopt here, so
        // a caller can ask without handling an error.
        const ms::ScopedSpecOverride scope(std::nullopt, legacy);
        EXPECT_EQ(ms::find_contract_spec_path("demo_tts"), std::nullopt);
    }
    // Without a scope there is no GGUF to explain, and the general text returns.
    EXPECT_EQ(error_of([] { ms::default_contract_spec_path("demo_tts"); }), contract_not_found_demo);
}

TEST_F(ContractLookup, EmbeddedOverrideNeedsACurrentDocument) {
    write_gguf("current/model.gguf", v1_document());
    write_gguf("legacy/model.gguf", legacy_document("demo_tts"));
    const std::optional<path> embedded = path("embedded");
    {
        const ms::ScopedSpecOverride scope(embedded, root_ / "current");
        EXPECT_EQ(ms::default_contract_spec_path("demo_tts"), path("@gguf/demo_tts.json"));
        // The builtin row for "cosyvoice3" is not used, since the override restricts the lookup to
        // the GGUF. Even the find variant throws in this case.
        EXPECT_EQ(error_of([] { ms::find_contract_spec_path("cosyvoice3"); }),
                  "GGUF embeds model spec for family 'demo_tts', not 'cosyvoice3'");
    }
    {
        // A current document in the working directory does not help: the override names the GGUF.
        write_json("work/deep/model_specs/demo_tts.json", v1_document());
        const ms::ScopedSpecOverride scope(embedded, root_ / "legacy");
        // Without an override the same legacy GGUF made this call answer with nullopt; naming it
        // as the source turns the missing contract into an error.
        EXPECT_EQ(error_of([] { ms::find_contract_spec_path("demo_tts"); }),
                  "model spec override 'embedded' requires a schema-v1 embedded contract for family 'demo_tts'");
    }
}

// Scopes form a stack on one thread: each one hides the state of the one around it, and its end
// brings that state back. The embedded document is remembered per scope, which the rewritten GGUF
// makes visible.
TEST_F(LookupScope, NestedScopesRestoreTheOuterStateAndReadItsGgufAgain) {
    const path outer_gguf = write_gguf("outer/model.gguf", marked_cosyvoice3("outer, first"));
    write_gguf("inner/model.gguf", legacy_document("demo_tts"));
    const path inner_override = write_json("inner.json", legacy_document("demo_tts"));

    const ms::ScopedSpecOverride outer(std::nullopt, root_ / "outer");
    EXPECT_EQ(display_name_at(ms::default_package_spec_path("cosyvoice3")), "outer, first");
    // Read once per scope: a GGUF rewritten meanwhile is not read again within the scope.
    write_gguf("outer/model.gguf", marked_cosyvoice3("outer, second"));
    // The file on disk already says "outer, second", so this answer can come only from what the
    // scope remembered.
    EXPECT_EQ(display_name_at("@gguf/cosyvoice3.json"), "outer, first");
    {
        const ms::ScopedSpecOverride inner(std::nullopt, root_ / "inner");
        EXPECT_EQ(ms::default_package_spec_path("demo_tts"), path("@gguf/demo_tts.json"));
        EXPECT_EQ(error_of([] { ms::default_package_spec_path("cosyvoice3"); }),
                  "GGUF embeds model spec for family 'demo_tts', not 'cosyvoice3'");
        {
            // This scope has an override but an empty model path, so the GGUF of the scope around
            // it plays no part and the file answers for "cosyvoice3".
            const ms::ScopedSpecOverride innermost(inner_override, {});
            EXPECT_EQ(ms::default_package_spec_path("cosyvoice3"), inner_override);
            EXPECT_EQ(ms::detail::active_spec_override(), inner_override);
        }
        EXPECT_EQ(ms::detail::active_spec_override(), std::nullopt);
        // The scope was given a directory, but the active path is the GGUF found inside it.
        EXPECT_EQ(ms::detail::active_gguf_path(), root_ / "inner/model.gguf");
    }
    EXPECT_EQ(ms::detail::active_gguf_path(), outer_gguf);
    EXPECT_EQ(ms::default_package_spec_path("cosyvoice3"), path("@gguf/cosyvoice3.json"));
    // The paths are restored but not the remembered document: after the inner scopes the file is
    // read afresh, and the second version appears.
    EXPECT_EQ(display_name_at("@gguf/cosyvoice3.json"), "outer, second");
}

TEST_F(LookupScope, FailedEmbeddedReadIsNotTakenForNothingEmbedded) {
    // Only one of the three specification keys: the reader refuses the file. cosyvoice3 has a
    // builtin row, which a lookup must not fall back to after the failed read.
    std::unique_ptr<gguf_context, decltype(&gguf_free)> partial(gguf_init_empty(), gguf_free);
    // Sets the family key alone. The specification is incomplete, which must count as invalid and
    // not as absent.
    gguf_set_val_str(partial.get(), engine::assets::gguf_key::model_spec_family, "cosyvoice3");
    write_gguf_context("model/model.gguf", partial.get());
    const ms::ScopedSpecOverride scope(std::nullopt, root_ / "model");
    // One attempt would not be enough: if the first failure were remembered as "nothing embedded",
    // the second lookup would quietly return the builtin row.
    for (int attempt = 0; attempt < 3; ++attempt) {
        EXPECT_EQ(error_of([] { ms::default_package_spec_path("cosyvoice3"); }),
                  "GGUF embedded model spec metadata is invalid")
            << attempt;
    }
    // Loading by pseudo path meets the same error, so the failure does not depend on which call
    // reads the file.
    EXPECT_EQ(error_of([] { ms::load_spec("@gguf/cosyvoice3.json"); }), "GGUF embedded model spec metadata is invalid");
    // Mended within the scope: the next lookup reads the file again.
    write_gguf("model/model.gguf", marked_cosyvoice3("mended"));
    EXPECT_EQ(display_name_at(ms::default_package_spec_path("cosyvoice3")), "mended");
}

// The override belongs to a thread. Two threads with different overrides and a third without one
// run lookups at the same time, and none may see another's state.
TEST_F(LookupScope, ThreadsSeeOnlyTheirOwnOverride) {
    const path first = write_json("first.json", legacy_document("first"));
    const path second = write_json("second.json", legacy_document("second"));
    // Shared by three threads, hence atomic. Mismatches are counted and checked once at the end.
    std::atomic<int> wrong{0};
    const auto serve = [&wrong](const path& override_path) {
        // Built inside the thread function, because a scope acts on the thread that creates it.
        const ms::ScopedSpecOverride scope(override_path, {});
        for (int i = 0; i < 200; ++i) {
            // The files describe the families "first" and "second", yet both lookups ask for
            // "demo_tts": an override file is taken as it is, so the path alone tells the threads
            // apart.
            if (ms::default_package_spec_path("demo_tts") != override_path ||
                ms::find_contract_spec_path("demo_tts") != override_path) {
                ++wrong;
            }
        }
    };
    std::thread a(serve, first);
    std::thread b(serve, second);
    // Meanwhile this thread has no override at all.
    for (int i = 0; i < 200; ++i) {
        if (ms::default_package_spec_path("cosyvoice3") != path("@builtin/cosyvoice3.json")) {
            ++wrong;
        }
    }
    // Both threads must end before the counter is read, and before the lambda's reference to it
    // goes out of scope.
    a.join();
    b.join();
    EXPECT_EQ(wrong.load(), 0);

    // A fresh thread starts empty, whatever the thread that made it has installed.
    const ms::ScopedSpecOverride scope(first, {});
    std::string fresh_thread;
    std::thread([&fresh_thread] { fresh_thread = error_of([] { ms::default_package_spec_path("demo_tts"); }); })
        .join();
    // Had the new thread inherited the override, it would have found first.json. The text is read
    // after join(), so the write in the other thread is complete.
    EXPECT_EQ(fresh_thread, not_found_demo);
}

TEST_F(SpecReading, PseudoPathsAndFiles) {
    // Only a path that begins with "@gguf/" or "@builtin/" is a pseudo path; the same marker
    // further inside, as in the last row, leaves it an ordinary file. The description is formed
    // from the path alone, so none of these files has to exist.
    const std::vector<std::pair<path, std::string>> descriptions = {
        {"@gguf/demo_tts.json", "embedded GGUF model spec for family 'demo_tts'"},
        {"@builtin/cosyvoice3.json", "builtin model spec for family 'cosyvoice3'"},
        {"/specs/demo_tts.json", "model spec '/specs/demo_tts.json'"},
        {"specs/@builtin/x.json", "model spec 'specs/@builtin/x.json'"},
    };
    for (const auto& [spec_path, description] : descriptions) {
        EXPECT_EQ(ms::detail::model_spec_description(spec_path), description);
    }

    // No scope is active here, so there is no GGUF to take the document from.
    EXPECT_EQ(error_of([] { ms::load_spec("@gguf/demo_tts.json"); }),
              "embedded GGUF model spec is not available for: demo_tts");
    // A pseudo path without a builtin row is read as a file and fails as one.
    EXPECT_EQ(error_of([] { ms::load_spec("@builtin/no_such_family.json"); }),
              "failed to open text file: @builtin/no_such_family.json");

    // The family key of this GGUF says "demo_tts" while its JSON says "other_family".
    write_gguf("mismatch/model.gguf", "demo_tts", json::stringify(legacy_document("other_family")));
    {
        const ms::ScopedSpecOverride scope(std::nullopt, root_ / "mismatch");
        // The lookup goes by the family key and succeeds; the contradiction comes out when the
        // document is loaded, even through load_contract_spec, which does not validate.
        EXPECT_EQ(ms::default_package_spec_path("demo_tts"), path("@gguf/demo_tts.json"));
        EXPECT_EQ(error_of([] { ms::load_contract_spec("@gguf/demo_tts.json"); }),
                  "embedded GGUF model spec family metadata does not match its JSON");
        // Asking for the family named in the JSON does not help, because the key is what the
        // pseudo path is matched with.
        EXPECT_EQ(error_of([] { ms::load_spec("@gguf/other_family.json"); }),
                  "embedded GGUF model spec is not available for: other_family");
    }

    // load_spec validates with the document's description as the error path; load_contract_spec
    // reads it as it is.
    const Value invalid = with_value(v1_document(), "/category", Value::make_string("nonsense"));
    const path file = write_json("invalid.json", invalid);
    // The path of the bad field follows the description, so a message names both the file and the
    // place in it. The rest of the text is left open.
    const std::string prefix = "model spec '" + file.string() + "'.category: ";
    EXPECT_EQ(error_of([&] { ms::load_spec(file); }).substr(0, prefix.size()), prefix);
    // The invalid category comes back unchanged, so a caller of load_contract_spec has to cope
    // with values that load_spec would refuse.
    EXPECT_EQ(ms::load_contract_spec(file).require("category").as_string(), "nonsense");
    write_gguf("invalid/model.gguf", invalid);
    const ms::ScopedSpecOverride scope(std::nullopt, root_ / "invalid");
    // The same fault in an embedded document is reported under the family and not under a file
    // path.
    const std::string embedded_prefix = "embedded GGUF model spec for family 'demo_tts'.category: ";
    EXPECT_EQ(error_of([] { ms::load_spec("@gguf/demo_tts.json"); }).substr(0, embedded_prefix.size()),
              embedded_prefix);
}

}  // namespace
