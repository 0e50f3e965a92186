/*
 * Reads and writes safetensors files: an 8-byte little-endian header length, a JSON header, then
 * the raw tensor bytes. Loading reads only the length and the header, and a small dedicated
 * scanner turns the header into an index of names, shapes and byte ranges. Writing checks and
 * encodes the complete header first, giving out ranges in the order of the tensors, and the data
 * must then follow in that same order. Ranges count from the end of the header, so a loaded index
 * also records where the data starts.
 */
#include "engine/io/safetensors.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <unordered_set>

#include "engine/io/ascii_whitespace.h"

namespace engine::io {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(const std::string& message) {
    throw std::runtime_error(message);
}

// The one-letter JSON escapes, used both ways: the writer escapes these bytes, the
// scanner turns the letters back into them.
struct ShortEscape {
    char byte;
    char letter;
};
// Each byte and each letter occurs once, so a search by either side finds at most one entry.
constexpr std::array<ShortEscape, 7> short_escapes{{
    {'"', '"'}, {'\\', '\\'}, {'\b', 'b'}, {'\t', 't'}, {'\n', 'n'}, {'\f', 'f'}, {'\r', 'r'},
}};

constexpr const char* metadata_key = "__metadata__";

// Reads the shapes that safetensors headers have, and nothing more general.
class HeaderScanner {
public:
    // Only a view is kept, so the text must outlive the scanner.
    explicit HeaderScanner(std::string_view text) : text_(text) {}

    // Fills the index as it goes, so after an exception the index may hold part of the header and
    // should be dropped, as scan_safetensors_header does with its local one.
    void scan(SafeTensorIndex& index) {
        expect('{');
        for (;;) {
            skip_whitespace();
            if (peek_is('}')) {
                return;  // padding or anything else after the closing brace is not looked at
            }
            std::string name = read_string();
            expect(':');
            if (name == metadata_key) {
                skip_whitespace();
                if (peek_is('{')) {
                    // Assignment replaces the whole map, so of several metadata maps the last one
                    // stands. A repeated tensor name behaves the other way round: try_emplace
                    // below keeps the first entry.
                    index.metadata = read_string_map();
                } else {
                    skip_value(0);
                }
                if (end_of_member('}', "invalid safetensors metadata object")) {
                    return;
                }
                continue;
            }
            SafeTensorInfo info = read_tensor(std::move(name));
            // The key needs a string of its own, because info, name included, is moved into the
            // map by the same call.
            std::string key = info.name;
            index.tensors.try_emplace(std::move(key), std::move(info));
            skip_whitespace();
            if (peek_is('}')) {
                return;
            }
            if (peek_is(',')) {
                ++pos_;
            }
            // Anything else stays in place and fails as the next member's name.
        }
    }

private:
    bool at_end() const { return pos_ >= text_.size(); }
    bool peek_is(char c) const { return pos_ < text_.size() && text_[pos_] == c; }

    void skip_whitespace() {
        while (pos_ < text_.size() && is_ascii_whitespace(text_[pos_])) {
            ++pos_;
        }
    }

    void expect(char c) {
        skip_whitespace();
        if (!peek_is(c)) {
            fail(std::string("expected '") + c + "'");
        }
        ++pos_;
    }

    // After a member or element: a comma continues (false), the closing character ends
    // the container (true), anything else or the end of the text is `broken`.
    bool end_of_member(char close, const char* broken) {
        skip_whitespace();
        if (peek_is(',')) {
            ++pos_;
            return false;
        }
        if (!peek_is(close)) {
            fail(broken);
        }
        ++pos_;
        return true;
    }

    std::string read_string() {
        skip_whitespace();
        if (!peek_is('"')) {
            fail("expected json string");
        }
        ++pos_;
        std::string out;
        for (;;) {
            std::size_t special = pos_;
            // Finds the next quote or backslash, so the plain bytes before it are copied in one
            // piece. They are taken as they are, raw control characters and non-ASCII bytes
            // included.
            while (special < text_.size() && text_[special] != '"' && text_[special] != '\\') {
                ++special;
            }
            if (special == text_.size()) {
                fail("unterminated json string");
            }
            out.append(text_, pos_, special - pos_);
            // Steps over the quote or the backslash; in the second case pos_ now stands on the
            // letter that names the escape.
            pos_ = special + 1;
            if (text_[special] == '"') {
                return out;
            }
            if (at_end()) {
                fail("invalid string escape");
            }
            const char letter = text_[pos_++];
            if (letter == 'u') {
                append_unicode_escape(out);
                continue;
            }
            const auto* escape = std::find_if(short_escapes.begin(), short_escapes.end(),
                                              [letter](const ShortEscape& e) { return e.letter == letter; });
            // A slash, or a letter JSON does not define, stands for itself.
            out.push_back(escape != short_escapes.end() ? escape->byte : letter);
        }
    }

    unsigned read_hex4() {
        // Since pos_ does not pass the end of the text, the subtraction cannot wrap around.
        if (text_.size() - pos_ < 4) {
            fail("invalid string escape");
        }
        unsigned value = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = text_[pos_++];
            unsigned digit;
            if (c >= '0' && c <= '9') {
                digit = static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                digit = static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                digit = static_cast<unsigned>(c - 'A' + 10);
            } else {
                fail("invalid string escape");
            }
            value = value * 16 + digit;
        }
        return value;
    }

    // \uXXXX, with a surrogate pair for code points above the basic plane, as UTF-8.
    void append_unicode_escape(std::string& out) {
        unsigned code = read_hex4();
        // The second half of a surrogate pair has no meaning on its own; a valid one is consumed
        // together with its first half further down.
        if (code >= 0xDC00 && code <= 0xDFFF) {
            fail("invalid string escape");
        }
        if (code >= 0xD800 && code <= 0xDBFF) {
            if (text_.substr(pos_, 2) != "\\u") {
                fail("invalid string escape");
            }
            pos_ += 2;
            const unsigned low = read_hex4();
            if (low < 0xDC00 || low > 0xDFFF) {
                fail("invalid string escape");
            }
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        if (code < 0x80) {
            out.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            // The lead byte takes the upper bits and each following byte six more: 0xE9 becomes C3
            // A9.
            out.push_back(static_cast<char>(0xC0 | (code >> 6)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (code >> 12)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (code >> 18)));
            out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }

    // The longest run of digits and '-', read as a signed decimal by the standard
    // library (so "-" alone or an out-of-range run fail with its errors).
    std::int64_t read_integer() {
        skip_whitespace();
        const std::size_t start = pos_;
        while (pos_ < text_.size() && ((text_[pos_] >= '0' && text_[pos_] <= '9') || text_[pos_] == '-')) {
            ++pos_;
        }
        if (pos_ == start) {
            fail("expected integer");
        }
        // The same outcomes and error types as std::stoll on the run, without a copy.
        std::int64_t value = 0;
        const auto [end, error] = std::from_chars(text_.data() + start, text_.data() + pos_, value, 10);
        if (error == std::errc::result_out_of_range) {
            throw std::out_of_range("stoll");
        }
        if (error != std::errc() || end == text_.data() + start) {
            throw std::invalid_argument("stoll");
        }
        return value;
    }

    std::vector<std::int64_t> read_integer_array() {
        expect('[');
        std::vector<std::int64_t> values;
        for (;;) {
            skip_whitespace();
            // Looking for the bracket before each element accepts both an empty array, which is
            // the shape of a scalar, and a comma before the bracket: [2,3,] gives 2 and 3.
            if (peek_is(']')) {
                ++pos_;
                return values;
            }
            values.push_back(read_integer());
            if (end_of_member(']', "invalid integer array")) {
                return values;
            }
        }
    }

    std::unordered_map<std::string, std::string> read_string_map() {
        expect('{');
        std::unordered_map<std::string, std::string> map;
        map.max_load_factor(1.0f);
        for (;;) {
            skip_whitespace();
            if (peek_is('}')) {
                ++pos_;
                return map;
            }
            std::string key = read_string();
            expect(':');
            std::string value = read_string();
            // When a key is repeated, the first value is kept.
            map.try_emplace(std::move(key), std::move(value));
            if (end_of_member('}', "invalid string map object")) {
                return map;
            }
        }
    }

    // Fields may come in any order, a repeated field replaces the earlier one, and an absent one
    // keeps its default from SafeTensorInfo. An object without fields fails, because a field name
    // is read before the closing brace is looked for.
    SafeTensorInfo read_tensor(std::string name) {
        SafeTensorInfo info;
        info.name = std::move(name);
        expect('{');
        for (;;) {
            const std::string field = read_string();
            expect(':');
            if (field == "dtype") {
                info.dtype = read_string();
            } else if (field == "shape") {
                info.shape = read_integer_array();
            } else if (field == "data_offsets") {
                const std::vector<std::int64_t> offsets = read_integer_array();
                if (offsets.size() != 2) {
                    fail("safetensors data_offsets must contain 2 entries");
                }
                // Signs are checked before the casts below, which would turn -1 into the largest
                // unsigned value.
                if (offsets[0] < 0 || offsets[1] < 0) {
                    fail("safetensors data_offsets must be non-negative: " + info.name);
                }
                // Equal offsets are valid and describe a tensor without bytes.
                if (offsets[0] > offsets[1]) {
                    fail("safetensors data_offsets must be ordered begin <= end: " + info.name);
                }
                info.data_begin = static_cast<std::uint64_t>(offsets[0]);
                info.data_end = static_cast<std::uint64_t>(offsets[1]);
            } else {
                fail("unsupported safetensors header field: " + field);
            }
            if (end_of_member('}', "invalid safetensors tensor object")) {
                return info;
            }
        }
    }

    bool skip_literal(std::string_view literal) {
        // Near the end of the text substr returns a shorter piece, which simply does not match.
        if (text_.substr(pos_, literal.size()) != literal) {
            return false;
        }
        pos_ += literal.size();
        return true;
    }

    // Skips one value of any JSON shape the scanner knows, for a "__metadata__" member
    // that is not a text map. Containers may nest 128 deep.
    void skip_value(int depth) {
        skip_whitespace();
        if (at_end()) {
            fail("unexpected end of json while skipping value");
        }
        const char c = text_[pos_];
        // The outermost value has depth 0, so a container at depth 127 is the 128th level and the
        // last one allowed. The limit keeps a deeply nested header from exhausting the stack
        // through recursion.
        if ((c == '{' || c == '[') && depth > 127) {
            fail("json value nested too deeply while skipping value");
        }
        if (c == '"') {
            read_string();
        } else if (c == '{') {
            skip_container(depth, '}', true, "invalid json object while skipping value");
        } else if (c == '[') {
            skip_container(depth, ']', false, "invalid json array while skipping value");
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            // Only whole numbers are known here: 1.5 is read up to the point, which then fails as
            // the end of the member.
            read_integer();
        } else if (!skip_literal("true") && !skip_literal("false") && !skip_literal("null")) {
            fail("unsupported json value while skipping");
        }
    }

    void skip_container(int depth, char close, bool keyed, const char* broken) {
        // The caller has already seen the opening character, so it is stepped over without another
        // check.
        ++pos_;
        for (;;) {
            skip_whitespace();
            if (peek_is(close)) {  // right after the opening or after a comma
                ++pos_;
                return;
            }
            if (keyed) {
                if (!peek_is('"')) {
                    fail(broken);
                }
                read_string();
                skip_whitespace();
                // Checked directly rather than through expect, so that the error carries the
                // message in broken.
                if (!peek_is(':')) {
                    fail(broken);
                }
                ++pos_;
            }
            // The nested value counts one level deeper; this is the only place where depth grows.
            skip_value(depth + 1);
            if (end_of_member(close, broken)) {
                return;
            }
        }
    }

    std::string_view text_;
    // Index of the next unread byte. It must never exceed text_.size(): substr throws beyond that
    // point, and read_hex4 subtracts it from the size.
    std::size_t pos_ = 0;
};

// Builds the number from the last byte down to the first, so the result does not depend on the
// byte order of the machine. The bytes 40 01 in hexadecimal, followed by six zeros, give 0x0140,
// which is 320.
std::uint64_t read_le64(const unsigned char* bytes) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

void append_le64(std::string& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
}

void append_quoted(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    for (const char c : text) {
        const auto* escape =
            std::find_if(short_escapes.begin(), short_escapes.end(), [c](const ShortEscape& e) { return e.byte == c; });
        if (escape != short_escapes.end()) {
            out.push_back('\\');
            out.push_back(escape->letter);
        } else if (static_cast<unsigned char>(c) < 0x20) {
            out += "\\u00";
            out.push_back(hex[static_cast<unsigned char>(c) >> 4]);
            out.push_back(hex[static_cast<unsigned char>(c) & 0xF]);
        } else {
            out.push_back(c);
        }
    }
    out.push_back('"');
}

// The padded header text; every check comes before any output.
std::string encode_header(const std::vector<SafeTensorWriteEntry>& tensors,
                          const std::vector<std::pair<std::string, std::string>>& metadata) {
    if (tensors.empty()) {
        fail("safetensors writer requires at least one tensor");
    }
    // Holds views of the names in tensors, which stay unchanged and outlive the set.
    std::unordered_set<std::string_view> seen;
    for (const SafeTensorWriteEntry& tensor : tensors) {
        if (tensor.name.empty() || tensor.dtype.empty()) {
            fail("safetensors writer received an unnamed tensor or dtype");
        }
        // Readers take this member for the metadata, so the tensor would vanish on reading.
        if (tensor.name == metadata_key) {
            fail("safetensors writer received a tensor named like the metadata: " + tensor.name);
        }
        if (!seen.insert(tensor.name).second) {
            fail("safetensors writer received duplicate tensor: " + tensor.name);
        }
        if (std::any_of(tensor.shape.begin(), tensor.shape.end(), [](std::int64_t d) { return d < 0; })) {
            fail("safetensors writer received negative shape dimension: " + tensor.name);
        }
    }

    std::string header = "{";
    if (!metadata.empty()) {
        append_quoted(header, metadata_key);
        header += ":{";
        for (std::size_t i = 0; i < metadata.size(); ++i) {
            if (i > 0) {
                header.push_back(',');
            }
            append_quoted(header, metadata[i].first);
            header.push_back(':');
            append_quoted(header, metadata[i].second);
        }
        header += "}";
    }
    std::uint64_t offset = 0;
    for (const SafeTensorWriteEntry& tensor : tensors) {
        // A length of 1 means that only the opening brace is there, with neither metadata nor an
        // earlier tensor before this one, so no comma is due.
        if (header.size() > 1) {
            header.push_back(',');
        }
        append_quoted(header, tensor.name);
        header += ":{\"dtype\":";
        append_quoted(header, tensor.dtype);
        header += ",\"shape\":[";
        for (std::size_t i = 0; i < tensor.shape.size(); ++i) {
            if (i > 0) {
                header.push_back(',');
            }
            header += std::to_string(tensor.shape[i]);
        }
        // The range follows from the size of the data, not from shape and dtype. Tensors of 16 and
        // 4 bytes get [0,16] and [16,20], with no gap between them, so the data has to be written
        // without padding.
        const std::uint64_t end = offset + tensor.data.size();
        header += "],\"data_offsets\":[" + std::to_string(offset) + "," + std::to_string(end) + "]}";
        offset = end;
    }
    header.push_back('}');
    // Pads to a multiple of 8: a header of 61 bytes gets 3 spaces, and the outer modulo gives one
    // of 64 bytes none instead of 8. Together with the 8-byte length this makes the data start at
    // a multiple of 8. The spaces count towards the stored header length.
    header.append((8 - header.size() % 8) % 8, ' ');
    return header;
}

}  // namespace

SafeTensorIndex scan_safetensors_header(std::string_view header) {
    SafeTensorIndex index;
    index.metadata.max_load_factor(1.0f);
    index.tensors.max_load_factor(1.0f);
    HeaderScanner(header).scan(index);
    // The text alone does not tell where it came from, so path and data_start are left for the
    // caller to fill in.
    return index;
}

SafeTensorIndex load_safetensors_index(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fail("failed to open safetensors file: " + path.native() +
             "; the file may be missing, malformed, or placed in the wrong location");
    }
    unsigned char length_bytes[8];
    if (!in.read(reinterpret_cast<char*>(length_bytes), sizeof(length_bytes))) {
        fail("failed to read safetensors header length: " + path.native());
    }
    const std::uint64_t header_length = read_le64(length_bytes);

    // The length comes from the file: bound it by what the file holds before allocating.
    in.seekg(0, std::ios::end);
    const std::streamoff file_size = in.tellg();
    // The first test also catches the -1 of a failed tellg, and it must come before the
    // subtraction, which would wrap around for a file under 8 bytes. A file of 100 bytes allows a
    // header of at most 92.
    if (file_size < 8 || header_length > static_cast<std::uint64_t>(file_size) - 8) {
        fail("failed to read safetensors header: " + path.native());
    }
    in.seekg(8, std::ios::beg);
    std::string header(static_cast<std::size_t>(header_length), '\0');
    // A header length of 0 reads nothing and succeeds; the scanner then fails because the opening
    // brace is missing.
    if (!in.read(header.data(), static_cast<std::streamsize>(header.size()))) {
        fail("failed to read safetensors header: " + path.native());
    }

    SafeTensorIndex index = scan_safetensors_header(header);
    index.path = fs::weakly_canonical(path);
    // The sum cannot overflow, because the length was bounded by the file size above.
    index.data_start = header_length + 8;
    return index;
}

std::vector<std::uint8_t> encode_safetensors(const std::vector<SafeTensorWriteEntry>& tensors,
                                             const std::vector<std::pair<std::string, std::string>>& metadata) {
    std::string prefix;
    // Encoding comes first, since it throws on invalid input and its length is needed for the
    // prefix.
    const std::string header = encode_header(tensors, metadata);
    append_le64(prefix, header.size());
    prefix += header;

    std::size_t total = prefix.size();
    for (const SafeTensorWriteEntry& tensor : tensors) {
        total += tensor.data.size();
    }
    std::vector<std::uint8_t> image(total);
    std::memcpy(image.data(), prefix.data(), prefix.size());
    std::size_t at = prefix.size();
    for (const SafeTensorWriteEntry& tensor : tensors) {
        // memcpy must not be given a null pointer even for zero bytes, and the data of an empty
        // tensor may have one.
        if (!tensor.data.empty()) {
            std::memcpy(image.data() + at, tensor.data.data(), tensor.data.size());
        }
        at += tensor.data.size();
    }
    return image;
}

void write_safetensors_file(const fs::path& path, const std::vector<SafeTensorWriteEntry>& tensors) {
    // The header is encoded before the path is touched, so rejected tensors leave an existing file
    // and the directories as they were. Opening the stream below cuts an existing file to zero
    // length.
    const std::string header = encode_header(tensors, {});
    // A bare file name has no parent to create. Directories that exist already are not an error.
    if (path.has_parent_path()) {
        fs::create_directories(path.parent_path());
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) {
        fail("failed to open safetensors output file: " + path.native());
    }
    std::string length;
    append_le64(length, header.size());
    out.write(length.data(), static_cast<std::streamsize>(length.size()));
    out.write(header.data(), static_cast<std::streamsize>(header.size()));
    // A failed write leaves its error set in the stream and later writes do nothing, so the check
    // after the loop covers them all.
    for (const SafeTensorWriteEntry& tensor : tensors) {
        out.write(reinterpret_cast<const char*>(tensor.data.data()), static_cast<std::streamsize>(tensor.data.size()));
    }
    // A full disk shows only here: a short file must not pass for a written one.
    out.flush();
    if (!out) {
        fail("failed to write safetensors output file: " + path.native());
    }
    // Closing can fail on its own after a successful flush, so the stream is checked once more.
    out.close();
    if (!out) {
        fail("failed to write safetensors output file: " + path.native());
    }
}

}  // namespace engine::io
