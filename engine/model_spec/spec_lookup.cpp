/*
 * Decides which document describes a model family and parses it. A lookup returns a path, either a
 * real file or a pseudo path under "@gguf" or "@builtin", and parse_model_spec uses the parent
 * directory to tell where to read it from. Lookups answer from per-thread state that
 * ScopedSpecOverride sets and restores, with the GGUF's embedded document cached until the scope
 * changes. A "@gguf" path therefore has to be loaded on the same thread and under the same scope
 * that produced it. Package and contract lookups consult similar sources in a different order.
 */
#include "engine/model_spec/spec_lookup.h"

#include "engine/assets/model_directory.h"
#include "engine/assets/tensor_storage_type.h"
#include "engine/debug/trace_log.h"
#include "engine/io/files.h"
#include "engine/model_spec/builtin_model_specs.h"
#include "engine/model_spec/spec_validator.h"

#include <stdexcept>

namespace engine::model_spec {
namespace {

namespace fs = std::filesystem;

// What one thread's lookups answer from. Each thread has its own, so requests for different
// models on different threads never see each other's override.
struct LookupState {
    // Either a file or directory to read from, or the bare word "embedded", which demands the
    // document inside the GGUF.
    std::optional<fs::path> override_path;
    // Holds no empty path: the scope's constructor turns one into nullopt, so a set value can be
    // used directly.
    std::optional<fs::path> model_path;
    // Empty both before the first read and when the GGUF embeds nothing; embedded_spec_checked
    // tells the two apart.
    std::optional<assets::GgufEmbeddedModelSpec> embedded_spec;
    bool embedded_spec_checked = false;
};

LookupState& lookup_state() {
    // Every thread starts without override and model path, so a worker thread does not inherit the
    // scope of the thread that launched it.
    thread_local LookupState state;
    return state;
}

// The flag and the value have to be cleared together. Clearing the value alone would make
// embedded_model_spec report that nothing is embedded.
void forget_embedded_spec(LookupState& state) {
    state.embedded_spec_checked = false;
    state.embedded_spec.reset();
}

// These directories are compared with a path's parent and never opened by the lookups. The match
// is on the bare relative name, so a file given as "./@gguf/abc.json" does not count as a pseudo
// path.
const fs::path k_gguf_directory = "@gguf";
const fs::path k_builtin_directory = "@builtin";

// parse_model_spec recovers the family from a pseudo path by taking the stem, so the name must
// remain the family plus one extension: "abc" gives "abc.json" and back.
std::string spec_file_name(std::string_view family) {
    return std::string(family) + ".json";
}

bool is_embedded_override(const fs::path& override_path) {
    // Only the exact word matches; a file or directory of that name can still be chosen as
    // "./embedded".
    return override_path == fs::path("embedded");
}

// An explicit override is used whatever family it describes.
fs::path resolve_override(fs::path path, std::string_view family) {
    // A directory stands for the family's file in it: "specs" with family "abc" becomes
    // "specs/abc.json". A missing file then throws, so a mistyped override does not fall through
    // to another source.
    if (io::is_existing_directory(path)) {
        path /= spec_file_name(family);
    }
    if (io::is_existing_file(path)) {
        return fs::weakly_canonical(path);
    }
    throw std::runtime_error("model spec override not found: " + path.string());
}

const assets::GgufEmbeddedModelSpec& require_embedded_family(const assets::GgufEmbeddedModelSpec& spec,
                                                             std::string_view family) {
    // A mismatch throws even where another source could serve the family. The same reference is
    // returned so that the check can be used inside an expression.
    if (spec.family != family) {
        throw std::runtime_error("GGUF embeds model spec for family '" + spec.family + "', not '" +
                                 std::string(family) + "'");
    }
    return spec;
}

bool embedded_model_spec_has_v1_contract(const assets::GgufEmbeddedModelSpec& spec, std::string_view family) {
    const io::json::Value document = io::json::parse(require_embedded_family(spec, family).json);
    // The presence of schema_version alone marks a v1 contract; its value is not examined here.
    return document.find("schema_version") != nullptr;
}

bool has_builtin_row(std::string_view family) {
    return detail::builtin_model_specs().contains(std::string(family));
}

// A file found by searching counts only when it describes the family; one that cannot be read
// as a specification stops the lookup instead of being passed over.
bool external_spec_matches_family(const fs::path& candidate, std::string_view family) {
    // A missing file and a file for another family both return false, so the search moves on to
    // the next candidate.
    if (!io::is_existing_file(candidate)) {
        return false;
    }
    try {
        // A document without a family member throws here as well and is reported below with the
        // candidate's path.
        return io::json::parse_file(candidate).require("family").as_string() == family;
    } catch (const std::exception& error) {
        throw std::runtime_error("invalid candidate model spec '" + candidate.string() + "' while resolving family '" +
                                 std::string(family) + "': " + error.what());
    }
}

// model_specs/<family>.json in the working directory and in each of its parents, up to the
// root of the file system.
void append_working_directory_candidates(std::vector<fs::path>& candidates, const std::string& file_name) {
    fs::path directory = fs::current_path();
    while (true) {
        candidates.push_back(directory / "model_specs" / file_name);
        fs::path parent = directory.parent_path();
        // The parent of a root directory is the root itself, and that of a single relative
        // component is empty; either ends the walk. From /a/b the candidates are under /a/b, /a
        // and /, nearest first.
        if (parent.empty() || parent == directory) {
            return;
        }
        directory = std::move(parent);
    }
}

// The order of the candidates is their priority, and files after the first match are not opened.
std::optional<fs::path> first_matching_candidate(const std::vector<fs::path>& candidates, std::string_view family) {
    for (const fs::path& candidate : candidates) {
        if (external_spec_matches_family(candidate, family)) {
            return fs::weakly_canonical(candidate);
        }
    }
    return std::nullopt;
}

[[noreturn]] void throw_hint_or(std::string_view family, const std::string& otherwise) {
    // A hint about the GGUF files at the model path is more specific than the general message, so
    // it wins when there is one.
    const std::string hint = detail::directory_gguf_hint(family);
    throw std::runtime_error(hint.empty() ? otherwise : hint);
}

}  // namespace

ScopedSpecOverride::ScopedSpecOverride(const std::optional<fs::path>& override_path, const fs::path& model_path) {
    LookupState& state = lookup_state();
    // The previous values are kept in the object so that scopes can nest: an inner scope replaces
    // the outer one's settings and its destructor brings them back.
    previous_override = state.override_path;
    previous_model_path = state.model_path;
    state.override_path = override_path;
    state.model_path = model_path.empty() ? std::nullopt : std::optional<fs::path>(model_path);
    // The cached document was read for the previous model path and must not answer for the new
    // one.
    forget_embedded_spec(state);
}

// Has to run on the constructing thread, because the state is per thread, and nested scopes must
// end in reverse order or an outdated value would be restored. The cache is dropped, not restored,
// so the outer scope reads its GGUF again when it needs it.
ScopedSpecOverride::~ScopedSpecOverride() {
    LookupState& state = lookup_state();
    state.override_path = std::move(previous_override);
    state.model_path = std::move(previous_model_path);
    forget_embedded_spec(state);
}

// Sources in order: an override file, the document embedded in the GGUF, the builtin table, then
// files near the model and above the working directory. The first that applies decides.
fs::path default_package_spec_path(std::string_view family) {
    const LookupState& state = lookup_state();
    if (state.override_path && !is_embedded_override(*state.override_path)) {
        return resolve_override(*state.override_path, family);
    }
    // Consulted with or without the "embedded" override. An embedded document for another family
    // throws instead of giving way to the builtin table.
    if (const auto& embedded = detail::embedded_model_spec()) {
        require_embedded_family(*embedded, family);
        return k_gguf_directory / spec_file_name(family);
    }
    // Only the "embedded" override can still be set here, and nothing is embedded, so the explicit
    // request fails instead of trying other sources.
    if (state.override_path) {
        throw std::runtime_error(
            "model spec override 'embedded' requires a GGUF with an embedded model spec for family '" +
            std::string(family) + "'");
    }
    const std::string file_name = spec_file_name(family);
    // The builtin row comes before files on disk here; find_contract_spec_path has it the other
    // way round.
    if (has_builtin_row(family)) {
        return k_builtin_directory / file_name;
    }

    std::vector<fs::path> candidates;
    if (state.model_path) {
        const fs::path& model_path = *state.model_path;
        // The model may be given as a file or a directory; for a file the search starts in its
        // folder.
        const fs::path root = io::is_existing_directory(model_path) ? model_path : model_path.parent_path();
        // For model /m/abc/w.gguf and family "abc" the four candidates are
        // /m/abc/model_specs/abc.json, /m/abc/abc.json, /m/abc/model_spec.json and
        // /m/model_specs/abc.json. The third does not name the family, so the check of the
        // document's family member decides whether it counts.
        candidates.push_back(root / "model_specs" / file_name);
        candidates.push_back(root / file_name);
        candidates.push_back(root / "model_spec.json");
        candidates.push_back(root.parent_path() / "model_specs" / file_name);
    }
    append_working_directory_candidates(candidates, file_name);
    if (std::optional<fs::path> found = first_matching_candidate(candidates, family)) {
        return std::move(*found);
    }
    throw_hint_or(family, "model spec not found for family '" + std::string(family) +
                              "' (provide --model-spec-override, embed it in the GGUF, enable "
                              "VOCALITH_DEPLOYMENT_BUILD, or install model_specs/" +
                              file_name + ")");
}

fs::path default_spec_path(std::string_view family) {
    return default_package_spec_path(family);
}

// Sources in order: an override, files above the working directory, the builtin table, then the
// GGUF. Returns nullopt in one case only: the GGUF embeds a document for this family without a
// schema_version and there is no hint to throw. All other misses throw.
std::optional<fs::path> find_contract_spec_path(std::string_view family) {
    const LookupState& state = lookup_state();
    if (state.override_path && !is_embedded_override(*state.override_path)) {
        return resolve_override(*state.override_path, family);
    }
    if (state.override_path) {
        // With the override set to "embedded" this call either throws or returns the "@gguf" path,
        // so the embedded document dereferenced below is known to exist.
        fs::path path = default_package_spec_path(family);
        if (!embedded_model_spec_has_v1_contract(*detail::embedded_model_spec(), family)) {
            throw std::runtime_error("model spec override 'embedded' requires a schema-v1 embedded contract for family '" +
                                     std::string(family) + "'");
        }
        return path;
    }
    const std::string file_name = spec_file_name(family);
    std::vector<fs::path> candidates;
    append_working_directory_candidates(candidates, file_name);
    // Installed files are tried before the builtin table, so a local contract replaces the builtin
    // one of the same family.
    if (std::optional<fs::path> found = first_matching_candidate(candidates, family)) {
        return found;
    }
    if (has_builtin_row(family)) {
        return k_builtin_directory / file_name;
    }
    // An active GGUF settles the matter within this block: its contract is used, an error is
    // thrown, or nullopt is returned.
    if (const std::optional<fs::path> gguf = detail::active_gguf_path()) {
        const auto& embedded = detail::embedded_model_spec();
        if (!embedded) {
            throw std::runtime_error("GGUF for family '" + std::string(family) +
                                     "' does not embed an Vocalith model spec: " + gguf->string() +
                                     ". Published GGUF packages must embed a model spec; regenerate the GGUF or pass "
                                     "--model-spec-override.");
        }
        if (embedded_model_spec_has_v1_contract(*embedded, family)) {
            return k_gguf_directory / file_name;
        }
        const std::string hint = detail::directory_gguf_hint(family);
        if (!hint.empty()) {
            throw std::runtime_error(hint);
        }
        return std::nullopt;
    }
    // Reached when no single GGUF could be determined, for example because the directory holds
    // several; the hint then lists them.
    throw_hint_or(family, "model contract spec not found for family '" + std::string(family) +
                              "' (provide --model-spec-override, install model_specs/" + file_name +
                              ", enable VOCALITH_DEPLOYMENT_BUILD, or embed it in the GGUF)");
}

fs::path default_contract_spec_path(std::string_view family) {
    // Turns the one nullopt case into an error for callers that cannot go on without a contract.
    std::optional<fs::path> path = find_contract_spec_path(family);
    if (!path) {
        throw std::runtime_error("GGUF for family '" + std::string(family) +
                                 "' embeds a legacy model spec, but no current schema-v1 model contract was found. "
                                 "Install model_specs/" +
                                 spec_file_name(family) +
                                 ", enable VOCALITH_DEPLOYMENT_BUILD, regenerate the GGUF, or pass "
                                 "--model-spec-override.");
    }
    // Traced only on success, so the log shows which source supplied the contract, pseudo paths
    // included.
    debug::trace_log_scalar("runtime.model.contract_spec", path->string());
    return std::move(*path);
}

io::json::Value load_spec(const fs::path& path) {
    // Passing true runs validate_spec on the parsed document, so a violation throws before the
    // caller sees it.
    return detail::parse_model_spec(path, true);
}

io::json::Value load_contract_spec(const fs::path& path) {
    // Passing false skips validate_spec; the document comes back as parsed, and only reading,
    // parsing and the embedded family checks can fail.
    return detail::parse_model_spec(path, false);
}

namespace detail {

// The reference is to the calling thread's state, so its value changes when a scope begins or
// ends; copy it to keep it longer.
const std::optional<fs::path>& active_spec_override() {
    return lookup_state().override_path;
}

bool is_gguf_file(const fs::path& path) {
    // The extension goes through lower_ascii first, so "M.GGUF" counts as well. A directory with
    // such a name does not, as the path must be an existing file.
    return io::is_existing_file(path) && assets::lower_ascii(path.extension().string()) == ".gguf";
}

// A model path that is itself a GGUF file is taken first; otherwise find_directory_gguf is asked
// for one. nullopt means there is no model path or neither way gave a file.
std::optional<fs::path> active_gguf_path() {
    const LookupState& state = lookup_state();
    if (!state.model_path) {
        return std::nullopt;
    }
    if (is_gguf_file(*state.model_path)) {
        return fs::weakly_canonical(*state.model_path);
    }
    if (std::optional<fs::path> found = assets::find_directory_gguf(*state.model_path)) {
        return fs::weakly_canonical(*found);
    }
    return std::nullopt;
}

// Reads the GGUF at most once per scope after a successful read, and remembers the absence of a
// document too. The returned reference is to the thread's cache, which the next scope change
// empties.
const std::optional<assets::GgufEmbeddedModelSpec>& embedded_model_spec() {
    LookupState& state = lookup_state();
    if (!state.embedded_spec_checked) {
        // Marked as looked up only once the read succeeded: a read that throws must not leave
        // the scope believing the GGUF embeds nothing, or a later lookup would silently answer
        // from another document.
        if (const std::optional<fs::path> gguf = active_gguf_path()) {
            state.embedded_spec = assets::read_gguf_embedded_model_spec(*gguf);
        }
        state.embedded_spec_checked = true;
    }
    return state.embedded_spec;
}

// Gives the label that validate_spec gets for the document, so a pseudo path is described by its
// origin instead of appearing as a file that does not exist.
std::string model_spec_description(const fs::path& path) {
    const fs::path parent = path.parent_path();
    if (parent == k_gguf_directory) {
        return "embedded GGUF model spec for family '" + path.stem().string() + "'";
    }
    if (parent == k_builtin_directory) {
        return "builtin model spec for family '" + path.stem().string() + "'";
    }
    return "model spec '" + path.string() + "'";
}

io::json::Value parse_model_spec(const fs::path& path, bool validate) {
    const fs::path parent = path.parent_path();
    io::json::Value document;
    if (parent == k_gguf_directory) {
        const std::string family = path.stem().string();
        const auto& embedded = embedded_model_spec();
        // The path may have been obtained under another scope or thread, so the current GGUF must
        // still embed a document for the same family.
        if (!embedded || embedded->family != family) {
            throw std::runtime_error("embedded GGUF model spec is not available for: " + family);
        }
        document = io::json::parse(embedded->json);
        // The family is recorded twice, in the GGUF metadata and in the JSON itself. Lookups trust
        // the former while readers see the latter, so the two must agree.
        if (document.require("family").as_string() != embedded->family) {
            throw std::runtime_error("embedded GGUF model spec family metadata does not match its JSON");
        }
    } else {
        const auto& builtin = builtin_model_specs();
        // For an ordinary file path the row is set to end(), so a file called abc.json is read
        // from disk even when the table has a row for "abc".
        const auto row = parent == k_builtin_directory ? builtin.find(path.stem().string()) : builtin.end();
        // A pseudo path without a row is read as a file, and fails as one.
        document = row != builtin.end() ? io::json::parse(row->second) : io::json::parse_file(path);
    }
    if (validate) {
        validate_spec(document, model_spec_description(path));
    }
    return document;
}

// Returns an empty string when there is no model path or no GGUF file was listed for it, which
// callers take as nothing to add. One file yields advice on supplying its specification, several
// yield the message that lists them.
std::string directory_gguf_hint(std::string_view family) {
    const LookupState& state = lookup_state();
    if (!state.model_path) {
        return {};
    }
    const std::vector<fs::path> files = assets::directory_gguf_files(*state.model_path);
    if (files.empty()) {
        return {};
    }
    if (files.size() == 1) {
        return "GGUF has no embedded model spec for family '" + std::string(family) + "': " + files.front().string() +
               "; install model_specs/" + spec_file_name(family) + " next to it, or pass --model-spec-override";
    }
    return ambiguous_directory_gguf_message(*state.model_path, files);
}

std::string ambiguous_directory_gguf_message(const fs::path& directory, const std::vector<fs::path>& files) {
    std::string names;
    for (const fs::path& file : files) {
        // The separator goes in front of every name but the first, giving "a.gguf, b.gguf". Only
        // file names are listed, since the message states the directory once.
        if (!names.empty()) {
            names += ", ";
        }
        names += file.filename().string();
    }
    return "model directory contains " + std::to_string(files.size()) + " GGUF files: " + directory.string() +
           "; found: " + names + "; pass one of them directly with --model, or keep a single GGUF in the directory";
}

}  // namespace detail

}  // namespace engine::model_spec
