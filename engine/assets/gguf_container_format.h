#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

struct gguf_context;

// The engine's GGUF container: a plain GGUF file (ggml's writer, 32-byte alignment) whose
// "vocalith.*" keys carry what GGUF itself loses: exact logical tensor names and shapes,
// the model specification, and the model's small side files as byte ranges.

namespace engine::assets {

namespace gguf_key {
inline constexpr char architecture[] = "general.architecture";
inline constexpr char name[] = "general.name";
inline constexpr char tensor_name_format[] = "vocalith.tensor_name_format";
inline constexpr char source_format[] = "vocalith.source_format";
inline constexpr char weight_type[] = "vocalith.weight_type";
inline constexpr char bnb_nf4_type[] = "vocalith.bnb_nf4_type";
inline constexpr char model_spec_version[] = "vocalith.model_spec.version";
inline constexpr char model_spec_family[] = "vocalith.model_spec.family";
inline constexpr char model_spec_json[] = "vocalith.model_spec.json";
inline constexpr char tensor_sources_names[] = "vocalith.tensor_sources.names";
inline constexpr char tensor_sources_paths[] = "vocalith.tensor_sources.paths";
inline constexpr char embedded_files_names[] = "vocalith.embedded_files.names";
inline constexpr char embedded_files_offsets[] = "vocalith.embedded_files.offsets";
inline constexpr char embedded_files_data[] = "vocalith.embedded_files.data";
// Older containers kept each file as one text; still read, never written.
inline constexpr char embedded_files_contents[] = "vocalith.embedded_files.contents";
inline constexpr char tensor_names[] = "vocalith.tensor_names";
inline constexpr char tensor_ranks[] = "vocalith.tensor_ranks";
inline constexpr char tensor_shapes[] = "vocalith.tensor_shapes";
}  // namespace gguf_key

inline constexpr char k_gguf_architecture[] = "vocalith";
inline constexpr char k_gguf_tensor_name_format[] = "native";
inline constexpr char k_gguf_packed_source_format[] = "packed";
inline constexpr std::uint32_t k_gguf_model_spec_version = 1;
// GGUF tensor name of a tensor whose logical name cannot be stored as it is: this prefix
// and the tensor's position. Readers give it no meaning.
inline constexpr std::string_view k_gguf_tensor_alias_prefix = "_vocalith.";
// ggml keeps a tensor name in 64 bytes including its terminating zero.
inline constexpr std::size_t k_gguf_max_tensor_name_length = 63;
inline constexpr std::size_t k_gguf_max_rank = 4;

// A file carried inside a container: a relative name with slash separators and its bytes
// (empty when only names were read).
struct GgufEmbeddedFile {
    std::string name;
    std::string contents;
};

// The stored form of an embedded file's name: its lexically normal form ("a/./b" is
// "a/b"). Names that are empty or would leave the folder they are unpacked into ("../x",
// "/etc/x", "a/../../x") throw "GGUF contains an unsafe embedded sidecar name: <name>".
std::string safe_embedded_file_name(std::string_view name);

// A conversion input's namespace with backslashes as slashes and no leading or trailing
// slashes; empty stays empty (its tensors keep their own names). "." or any ".." throws
// "invalid packed GGUF tensor prefix: <normalised namespace>".
std::string normalize_packed_tensor_prefix(std::string_view name_space);
// "<prefix>/<name>", or the name itself for an empty prefix.
std::string packed_tensor_name(std::string_view normalized_prefix, std::string_view name);

// The GGUF tensor name of every tensor, by position: the logical name, or the alias when
// it is longer than 63 bytes or an earlier tensor already uses it. An alias an earlier
// tensor already uses throws "failed to create a unique GGUF tensor alias".
std::vector<std::string> gguf_tensor_names(const std::vector<std::string>& logical_names);

// ggml dimensions of a logical shape (innermost first, padded with 1); a scalar is a
// one-element tensor. More than four dims throw
// "GGUF supports tensor ranks from 0 to 4: <name>".
std::array<std::int64_t, 4> gguf_ggml_dims(std::string_view name, const std::vector<std::int64_t>& shape);

// Key writers for the container writer. Each refuses what the readers would refuse, so a
// file it helped write always reads back.
//
// "vocalith.tensor_names", "vocalith.tensor_ranks" and "vocalith.tensor_shapes" for tensors
// in file order (ranks checked as gguf_ggml_dims does). A name given twice throws
// "duplicate packed GGUF tensor name: <name>".
void set_gguf_tensor_layout(gguf_context* gguf, const std::vector<std::string>& logical_names,
                            const std::vector<std::vector<std::int64_t>>& shapes);
// The three model-specification keys, version 1. An empty family or JSON text throws
// "GGUF embedded model spec is empty" and sets nothing.
void set_gguf_embedded_model_spec(gguf_context* gguf, std::string_view family, std::string_view json);
// Names, offsets (0, then the end of each file) and the concatenated bytes; nothing at all
// for no files. Every name is checked as safe_embedded_file_name does and stored in its
// normal form.
void set_gguf_embedded_files(gguf_context* gguf, const std::vector<GgufEmbeddedFile>& files);

}  // namespace engine::assets
