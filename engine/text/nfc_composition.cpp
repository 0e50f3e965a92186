#include "engine/text/nfc_composition.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "engine/text/nfc_data.h"
#include "engine/text/utf8_code_point.h"

namespace engine::text {
namespace {

// A byte that starts no well-formed sequence stands for itself as this value plus the byte:
// above every code point, so it has no properties and composes with nothing.
constexpr uint32_t kStrayByte = 0x110000;

// Hangul syllable arithmetic.
constexpr uint32_t kSBase = 0xAC00, kLBase = 0x1100, kVBase = 0x1161, kTBase = 0x11A7;
constexpr uint32_t kLCount = 19, kVCount = 21, kTCount = 28;
constexpr uint32_t kNCount = kVCount * kTCount, kSCount = kLCount * kNCount;

struct Decoded {
    uint32_t cp;  // a code point, or kStrayByte plus the byte
    uint32_t length;
};

Decoded decode(std::string_view text, std::size_t i) {
    const Utf8CodePoint d = decode_utf8_code_point(text, i);
    return {d.valid ? d.cp : kStrayByte + d.cp, d.length};
}

void append_utf8(std::string& out, uint32_t cp) {
    if (cp >= kStrayByte) {
        out.push_back(static_cast<char>(cp - kStrayByte));
    } else if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | cp >> 6));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | cp >> 12));
        out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | cp >> 18));
        out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

uint16_t properties(uint32_t cp) {
    if (cp >= kStrayByte) return 0;
    return nfc_property_blocks[nfc_property_stage1[cp / nfc_property_block] * nfc_property_block +
                               cp % nfc_property_block];
}

uint8_t combining_class(uint32_t cp) { return static_cast<uint8_t>(properties(cp) & 0xFF); }

// Whether normalisation can never change text across the point before this code point: a
// starter in NFC that composes with nothing before it.
bool is_boundary(uint16_t props) { return (props & nfc_no_boundary) == 0; }

// The quick check of one code point after the previous one's class; false means "maybe not NFC".
bool passes_quick_check(uint16_t props, uint8_t& last_class) {
    const auto cc = static_cast<uint8_t>(props & 0xFF);
    const bool ok = (props & (nfc_maybe | nfc_no)) == 0 && (cc == 0 || last_class <= cc);
    last_class = cc;
    return ok;
}

void append_decomposition(uint32_t cp, std::vector<uint32_t>& out) {
    if (cp >= kSBase && cp < kSBase + kSCount) {
        const uint32_t s = cp - kSBase;
        out.push_back(kLBase + s / kNCount);
        out.push_back(kVBase + s % kNCount / kTCount);
        if (s % kTCount != 0) out.push_back(kTBase + s % kTCount);
        return;
    }
    const NfcDecomposition* end = nfc_decompositions + nfc_decomposition_count;
    const NfcDecomposition* row = std::lower_bound(
        nfc_decompositions, end, cp, [](const NfcDecomposition& r, uint32_t c) { return r.codepoint < c; });
    if (row == end || row->codepoint != cp) {
        out.push_back(cp);
        return;
    }
    out.insert(out.end(), nfc_decomposition_pool + row->offset, nfc_decomposition_pool + row->offset + row->count);
}

// The primary composite of the pair, or 0.
uint32_t compose_pair(uint32_t first, uint32_t second) {
    if (first >= kLBase && first < kLBase + kLCount && second >= kVBase && second < kVBase + kVCount) {
        return kSBase + ((first - kLBase) * kVCount + (second - kVBase)) * kTCount;
    }
    if (first >= kSBase && first < kSBase + kSCount && (first - kSBase) % kTCount == 0 && second > kTBase &&
        second < kTBase + kTCount) {
        return first + (second - kTBase);
    }
    if ((properties(second) & nfc_maybe) == 0) return 0;  // only these are ever second
    const NfcCompositionPair* end = nfc_composition_pairs + nfc_composition_pair_count;
    const NfcCompositionPair* row =
        std::lower_bound(nfc_composition_pairs, end, std::pair{first, second},
                         [](const NfcCompositionPair& r, const std::pair<uint32_t, uint32_t>& key) {
                             return r.first < key.first || (r.first == key.first && r.second < key.second);
                         });
    return row != end && row->first == first && row->second == second ? row->composite : 0;
}

// NFC of one chunk, in place: decomposed, reordered, then composed left to right.
void normalize(std::vector<uint32_t>& chunk, std::vector<uint32_t>& scratch) {
    scratch.clear();
    for (const uint32_t cp : chunk) append_decomposition(cp, scratch);
    // Canonical ordering: each run of non-starters sorted stably by combining class.
    const auto by_class = [](uint32_t a, uint32_t b) { return combining_class(a) < combining_class(b); };
    for (auto run = scratch.begin(); run != scratch.end();) {
        if (combining_class(*run) == 0) {
            ++run;
            continue;
        }
        const auto run_end = std::find_if(run, scratch.end(), [](uint32_t cp) { return combining_class(cp) == 0; });
        std::stable_sort(run, run_end, by_class);
        run = run_end;
    }
    // A mark composes with the last starter unless something between them blocks it: a starter,
    // or a mark of the same or a higher class.
    chunk.clear();
    std::size_t starter = SIZE_MAX;
    uint8_t last_class = 0;
    for (const uint32_t cp : scratch) {
        const uint8_t cc = combining_class(cp);
        if (starter != SIZE_MAX && (chunk.size() == starter + 1 || last_class < cc)) {
            if (const uint32_t composite = compose_pair(chunk[starter], cp); composite != 0) {
                chunk[starter] = composite;
                continue;
            }
        }
        if (cc == 0) starter = chunk.size();
        last_class = cc;
        chunk.push_back(cp);
    }
}

// The end of the run of ASCII bytes from i on, eight bytes at a time while they last.
std::size_t ascii_run_end(std::string_view text, std::size_t i) {
    for (uint64_t word = 0; i + sizeof word <= text.size(); i += sizeof word) {
        std::memcpy(&word, text.data() + i, sizeof word);
        if ((word & 0x8080808080808080ull) != 0) break;
    }
    while (i < text.size() && static_cast<uint8_t>(text[i]) < 0x80) ++i;
    return i;
}

// The byte offset of the first chunk that the quick check cannot pass, or npos. A chunk is a
// boundary code point and the code points up to the next boundary.
std::size_t first_unchecked_chunk(std::string_view text) {
    std::size_t chunk_start = 0;
    bool chunk_ok = true;
    uint8_t last_class = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (static_cast<uint8_t>(text[i]) < 0x80) {
            if (!chunk_ok) return chunk_start;
            const std::size_t run_end = ascii_run_end(text, i + 1);
            chunk_start = run_end - 1;
            last_class = 0;
            i = run_end;
            continue;
        }
        const Decoded d = decode(text, i);
        const uint16_t props = properties(d.cp);
        if (is_boundary(props)) {
            if (!chunk_ok) return chunk_start;
            chunk_start = i;
            last_class = 0;
        } else if (!passes_quick_check(props, last_class)) {
            chunk_ok = false;
        }
        i += d.length;
    }
    return chunk_ok ? std::string_view::npos : chunk_start;
}

// Appends the NFC of text[start..] to out; start is where a chunk begins.
void append_normalized(std::string_view text, std::size_t start, std::string& out) {
    std::vector<uint32_t> chunk;
    std::vector<uint32_t> scratch;
    for (std::size_t i = start; i < text.size();) {
        // An ASCII character followed by another is a chunk of its own that needs nothing.
        std::size_t ascii_end = i;
        while (ascii_end + 1 < text.size() && static_cast<uint8_t>(text[ascii_end]) < 0x80 &&
               static_cast<uint8_t>(text[ascii_end + 1]) < 0x80) {
            ++ascii_end;
        }
        out.append(text.substr(i, ascii_end - i));
        i = ascii_end;

        const std::size_t chunk_start = i;
        chunk.clear();
        bool chunk_ok = true;
        uint8_t last_class = 0;
        do {
            const Decoded d = decode(text, i);
            const uint16_t props = properties(d.cp);
            if (!chunk.empty() && is_boundary(props)) break;
            if (!passes_quick_check(props, last_class)) chunk_ok = false;
            chunk.push_back(d.cp);
            i += d.length;
        } while (i < text.size());
        if (chunk_ok) {
            out.append(text.substr(chunk_start, i - chunk_start));
            continue;
        }
        normalize(chunk, scratch);
        for (const uint32_t cp : chunk) append_utf8(out, cp);
    }
}

}  // namespace

std::string compose_nfc(std::string_view text) {
    const std::size_t start = first_unchecked_chunk(text);
    if (start == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    out.append(text.substr(0, start));
    append_normalized(text, start, out);
    return out;
}

void compose_nfc_in_place(std::string& text) {
    const std::size_t start = first_unchecked_chunk(text);
    if (start == std::string_view::npos) return;
    std::string out;
    out.reserve(text.size());
    out.append(text, 0, start);
    append_normalized(text, start, out);
    text.swap(out);
}

}  // namespace engine::text
