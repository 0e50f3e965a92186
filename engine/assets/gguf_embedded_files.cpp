/*
 * Reads the files embedded in a GGUF container's metadata, which may be stored in either of two
 * forms: one byte array cut up by offsets, or an array of strings. read_gguf_embedded_sidecars
 * picks the form from the keys present, and the two small queries call it without contents, so
 * they apply the same checks and throw on the same malformed metadata.
 */
#include "engine/assets/gguf_embedded_files.h"

#include <stdexcept>

#include "engine/assets/gguf_metadata.h"

namespace engine::assets {

namespace {

std::vector<GgufEmbeddedFile> read_byte_array_form(const GgufMetadata& metadata, bool with_contents) {
    const std::optional<std::vector<std::string>> names = metadata.string_array(gguf_key::embedded_files_names);
    const std::optional<std::vector<std::uint64_t>> offsets = metadata.u64_array(gguf_key::embedded_files_offsets);
    const std::optional<std::span<const std::uint8_t>> data = metadata.u8_array_view(gguf_key::embedded_files_data);
    // N files need N + 1 offsets, as file i spans offsets i to i + 1. Offsets {0, 5, 12} describe
    // two files of 5 and 7 bytes.
    if (!names || !offsets || !data || offsets->size() != names->size() + 1) {
        throw std::runtime_error("GGUF embedded binary sidecar metadata is invalid");
    }
    std::vector<GgufEmbeddedFile> files;
    files.reserve(names->size());
    for (std::size_t i = 0; i < names->size(); ++i) {
        const std::uint64_t begin = (*offsets)[i];
        const std::uint64_t end = (*offsets)[i + 1];
        // Together the two tests also bound begin. Equal offsets are valid and give an empty file.
        if (begin > end || end > data->size()) {
            throw std::runtime_error("GGUF embedded sidecar byte range is invalid");
        }
        // The stored name goes through the name check even when contents are not wanted, so
        // listing names is as strict as reading files.
        GgufEmbeddedFile file{safe_embedded_file_name((*names)[i]), {}};
        if (with_contents) {
            file.contents.assign(reinterpret_cast<const char*>(data->data()) + begin, end - begin);
        }
        files.push_back(std::move(file));
    }
    return files;
}

std::vector<GgufEmbeddedFile> read_text_form(const GgufMetadata& metadata, bool with_contents) {
    std::optional<std::vector<std::string>> names = metadata.string_array(gguf_key::embedded_files_names);
    std::optional<std::vector<std::string>> contents = metadata.string_array(gguf_key::embedded_files_contents);
    if (!names || !contents || names->size() != contents->size()) {
        throw std::runtime_error("GGUF embedded sidecar metadata is invalid");
    }
    std::vector<GgufEmbeddedFile> files;
    files.reserve(names->size());
    for (std::size_t i = 0; i < names->size(); ++i) {
        GgufEmbeddedFile file{safe_embedded_file_name((*names)[i]), {}};
        if (with_contents) {
            // The strings are moved out of the local array, which avoids a second copy of each
            // file's text.
            file.contents = std::move((*contents)[i]);
        }
        files.push_back(std::move(file));
    }
    return files;
}

}  // namespace

std::vector<GgufEmbeddedFile> read_gguf_embedded_sidecars(const std::filesystem::path& path, bool with_contents) {
    const GgufMetadata metadata = GgufMetadata::read(path, false);
    if (metadata.gguf() == nullptr) {
        throw std::runtime_error("failed to read GGUF metadata: " + path.native());
    }
    // Tested first because the names key belongs to both forms and cannot tell them apart.
    if (metadata.has(gguf_key::embedded_files_offsets) && metadata.has(gguf_key::embedded_files_data)) {
        return read_byte_array_form(metadata, with_contents);
    }
    // Either key alone is enough to enter the text reader, which then throws if the other is
    // absent. Metadata with none of these keys gives an empty list, not an error.
    if (metadata.has(gguf_key::embedded_files_names) || metadata.has(gguf_key::embedded_files_contents)) {
        return read_text_form(metadata, with_contents);
    }
    return {};
}

bool gguf_has_embedded_sidecars(const std::filesystem::path& path) {
    return !read_gguf_embedded_sidecars(path, false).empty();
}

std::vector<std::string> gguf_embedded_sidecar_names(const std::filesystem::path& path) {
    std::vector<std::string> names;
    for (GgufEmbeddedFile& file : read_gguf_embedded_sidecars(path, false)) {
        names.push_back(std::move(file.name));
    }
    return names;
}

}  // namespace engine::assets
