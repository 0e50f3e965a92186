/*
 * Turns a short word list into the vocabulary and merge files of a byte-level BPE tokenizer. Each
 * byte is first mapped to a printable symbol, and words are then built up from these symbols one
 * merge at a time, with every new prefix taking the next free id. The returned ids continue past
 * the vocabulary for the added tokens, and added_tokens_decoder_json needs them to describe those
 * tokens as JSON.
 */
#include "tests/support/model_writers/byte_level_bpe_writer.h"

#include <fstream>
#include <map>
#include <set>
#include <stdexcept>

#include "engine/io/json.h"

namespace model_writers {

namespace {

using engine::io::json::Value;

// A path that cannot be opened leaves the stream failed, so the insertion does nothing and the
// check after it throws.
void write_text(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

// Handles one- and two-byte sequences only, enough for code points below 0x800; the largest passed
// here is 323. For example 0x10A gives 0xC4 0x8A.
std::string utf8(std::uint32_t code_point) {
    std::string text;
    if (code_point < 0x80) {
        text += static_cast<char>(code_point);
    } else {
        text += static_cast<char>(0xC0 | (code_point >> 6));
        text += static_cast<char>(0x80 | (code_point & 0x3F));
    }
    return text;
}

}  // namespace

std::string byte_level_symbol(unsigned char byte) {
    // Printable Latin-1 bytes stand for themselves; the others are shifted past 255 in byte order.
    const auto printable = [](unsigned b) { return (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || b >= 174; };
    if (printable(byte)) {
        return utf8(byte);
    }
    // Counts the unprintable bytes below this one: "\n" is byte 10 with ten of them before it, so
    // it becomes 256 + 10 = 266.
    std::uint32_t shifted = 256;
    for (unsigned b = 0; b < byte; ++b) {
        if (!printable(b)) {
            ++shifted;
        }
    }
    return utf8(shifted);
}

// Words must not be empty, since the first byte is read unconditionally.
ByteLevelBpeFiles write_byte_level_bpe(const std::filesystem::path& directory, const ByteLevelBpe& bpe) {
    std::map<std::string, std::int64_t> vocabulary;
    for (unsigned byte = 0; byte < 256; ++byte) {
        vocabulary.emplace(byte_level_symbol(static_cast<unsigned char>(byte)), static_cast<std::int64_t>(byte));
    }
    std::string merges = "#version: 0.2\n";
    std::set<std::string> merged;
    for (const std::string& word : bpe.words) {
        // Left to right: each merge joins the prefix built so far with the next symbol.
        std::string prefix = byte_level_symbol(static_cast<unsigned char>(word.front()));
        for (std::size_t i = 1; i < word.size(); ++i) {
            const std::string next = byte_level_symbol(static_cast<unsigned char>(word[i]));
            const std::string joined = prefix + next;
            // A prefix shared by several words is merged and numbered once. With "the" and "this",
            // "th" gets 256, "the" 257, "thi" 258 and "this" 259; the ids stay dense because the
            // size is taken before the insertion.
            if (merged.insert(joined).second) {
                merges += prefix + " " + next + "\n";
                vocabulary.emplace(joined, static_cast<std::int64_t>(vocabulary.size()));
            }
            prefix = joined;
        }
    }
    Value::Object object;
    for (const auto& [text, id] : vocabulary) {
        object.emplace(text, Value::make_number(static_cast<double>(id)));
    }
    write_text(directory / "vocab.json", engine::io::json::stringify(Value::make_object(std::move(object))));
    write_text(directory / "merges.txt", merges);

    ByteLevelBpeFiles files;
    files.vocabulary_size = static_cast<std::int64_t>(vocabulary.size());
    for (std::size_t i = 0; i < bpe.added_tokens.size(); ++i) {
        files.added_token_ids.push_back(files.vocabulary_size + static_cast<std::int64_t>(i));
    }
    files.total_size = files.vocabulary_size + static_cast<std::int64_t>(bpe.added_tokens.size());
    return files;
}

// Expects the result of write_byte_level_bpe for the same bpe, as the ids are indexed by the
// position of the added token.
std::string added_tokens_decoder_json(const ByteLevelBpe& bpe, const ByteLevelBpeFiles& files) {
    Value::Object decoder;
    for (std::size_t i = 0; i < bpe.added_tokens.size(); ++i) {
        Value::Object entry;
        entry.emplace("content", Value::make_string(bpe.added_tokens[i]));
        entry.emplace("special", Value::make_bool(true));
        decoder.emplace(std::to_string(files.added_token_ids[i]), Value::make_object(std::move(entry)));
    }
    return engine::io::json::stringify(Value::make_object(std::move(decoder)));
}

}  // namespace model_writers
