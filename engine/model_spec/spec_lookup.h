#pragma once

#include "engine/assets/gguf_embedded_model_spec.h"
#include "engine/io/json.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Which model specification applies to a family for the request the calling thread serves,
// and reading it back. A document that is not a file on disk is named by a pseudo path:
// "@gguf/<family>.json" for the one embedded in the active GGUF, "@builtin/<family>.json" for
// a builtin row.
//
// The override and the model path are per-thread state set by ScopedSpecOverride around each
// load or inspection, so code deep inside a model family finds the document that belongs to
// the request in hand, and two threads serving different models never see each other's.
// Every failure is a std::runtime_error; nothing is cached but the embedded document of the
// current scope.

namespace engine::model_spec {

// Installs an override (a specification file, a directory holding <family>.json, or exactly
// "embedded" for the document embedded in the model's GGUF) and a model path for this thread
// until it goes out of scope, then restores the values the thread had before. Scopes nest.
// The embedded document is read at most once per scope, on first need, and forgotten at both
// ends of the scope.
class ScopedSpecOverride {
public:
    ScopedSpecOverride(const std::optional<std::filesystem::path>& override_path,
                       const std::filesystem::path& model_path);
    ~ScopedSpecOverride();

    ScopedSpecOverride(const ScopedSpecOverride&) = delete;
    ScopedSpecOverride& operator=(const ScopedSpecOverride&) = delete;

private:
    std::optional<std::filesystem::path> previous_override;
    std::optional<std::filesystem::path> previous_model_path;
};

// The document that says where a model's files and tensors are: override, then the document
// embedded in the active GGUF, then the builtin row, then files beside the model, then
// model_specs/<family>.json in the working directory or any parent. Files found by searching
// count only when their "family" matches.
std::filesystem::path default_package_spec_path(std::string_view family);
// The same as default_package_spec_path.
std::filesystem::path default_spec_path(std::string_view family);

// A current (schema-version 1) document for contracts: override, then model_specs/ in the
// working directory or any parent, then the builtin row, then the GGUF-embedded document.
// Empty only when the GGUF given as model path embeds a legacy document and nothing else
// answers.
std::optional<std::filesystem::path> find_contract_spec_path(std::string_view family);
// As find_contract_spec_path, but the legacy case throws; the path found is traced under
// "runtime.model.contract_spec".
std::filesystem::path default_contract_spec_path(std::string_view family);

// Reads a path that the lookups return (a file or a pseudo path) and validates it.
io::json::Value load_spec(const std::filesystem::path& path);
// Reads it without validating.
io::json::Value load_contract_spec(const std::filesystem::path& path);

namespace detail {

// The thread's current override; model code reinstalls it with a model path of its own.
const std::optional<std::filesystem::path>& active_spec_override();

// An existing regular file whose extension is ".gguf" in any letter case.
bool is_gguf_file(const std::filesystem::path& path);
// The GGUF the thread's model path means: the path itself, or the directory's "model.gguf" or
// only GGUF; weakly canonical; empty without one.
std::optional<std::filesystem::path> active_gguf_path();
// The document embedded in the active GGUF, read once per scope. A read that throws is
// tried again on the next call rather than taken for "nothing embedded".
const std::optional<assets::GgufEmbeddedModelSpec>& embedded_model_spec();

// How messages name a document: "embedded GGUF model spec for family '<f>'", "builtin model
// spec for family '<f>'", or "model spec '<path>'".
std::string model_spec_description(const std::filesystem::path& path);
// Reads a file or pseudo path, validating the document when asked.
io::json::Value parse_model_spec(const std::filesystem::path& path, bool validate);

// Why the model path's GGUF files give no specification for the family: the one GGUF lacks
// it, or there are several; empty when the model path holds no GGUF (or there is none).
std::string directory_gguf_hint(std::string_view family);
// "model directory contains <n> GGUF files: <dir>; found: <names>; pass one of them directly
// with --model, or keep a single GGUF in the directory".
std::string ambiguous_directory_gguf_message(const std::filesystem::path& directory,
                                             const std::vector<std::filesystem::path>& files);

}  // namespace detail

}  // namespace engine::model_spec
