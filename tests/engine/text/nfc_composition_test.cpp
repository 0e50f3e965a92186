// NFC against Python's unicodedata (tests/fixtures/text/nfc_reference.txt, written by
// tools/unicode/make_reference_fixtures.py), text already in NFC kept byte for byte, and bytes
// that are no UTF-8 passed through.
#include "engine/text/nfc_composition.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/tokenizers/unicode.h"

namespace {

using engine::text::compose_nfc;
using engine::text::compose_nfc_in_place;

std::string utf8(const std::vector<uint32_t>& cps) {
    std::string out;
    for (const uint32_t cp : cps) out += unicode_cpt_to_utf8(cp);
    return out;
}

struct ReferenceCase {
    std::string line;
    std::vector<std::string> inputs;  // the composite itself and its NFD, or one text
    std::string nfc;
};

std::vector<ReferenceCase> read_reference(std::string& version) {
    const std::string path = std::string(QUILLMARSH_FIXTURES_DIR) + "/text/nfc_reference.txt";
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::vector<ReferenceCase> cases;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string kind;
        fields >> kind;
        if (kind == "version") {
            fields >> version;
            continue;
        }
        std::vector<uint32_t> before, after;
        bool past = false;
        std::string token;
        while (fields >> token) {
            if (token == "=") {
                past = true;
                continue;
            }
            (past ? after : before).push_back(static_cast<uint32_t>(std::stoul(token, nullptr, 16)));
        }
        ReferenceCase c{line, {}, utf8(after)};
        if (kind == "pair") {
            c.inputs.push_back(utf8({before.front()}));
            before.erase(before.begin());
        }
        c.inputs.push_back(utf8(before));
        cases.push_back(std::move(c));
    }
    return cases;
}

TEST(NfcCompositionTest, MatchesPythonsUnicodedata) {
    std::string version;
    const std::vector<ReferenceCase> cases = read_reference(version);
    ASSERT_EQ(version, "14.0.0");  // assigned before the tables' 15.1, where NFC cannot have changed
    ASSERT_GT(cases.size(), 3000u);
    for (const ReferenceCase& c : cases) {
        for (const std::string& input : c.inputs) {
            EXPECT_EQ(compose_nfc(input), c.nfc) << c.line;
            std::string in_place = input;
            compose_nfc_in_place(in_place);
            EXPECT_EQ(in_place, c.nfc) << c.line;
        }
        // What is NFC already stays as it is.
        EXPECT_EQ(compose_nfc(c.nfc), c.nfc) << c.line;
    }
    // All of it at once: chunks join up wherever they fall.
    std::string all_inputs, all_nfc;
    for (const ReferenceCase& c : cases) {
        all_inputs += c.inputs.back() + " ";
        all_nfc += c.nfc + " ";
    }
    EXPECT_EQ(compose_nfc(all_inputs), all_nfc);
}

TEST(NfcCompositionTest, NfcTextIsLeftUntouched) {
    const std::vector<std::string> texts = {
        "",
        "plain ASCII, with digits 0123 and\ttabs\n",
        "Caf\xC3\xA9 na\xC3\xAFve \xC3\x85ngstr\xC3\xB6m",
        "q\xCC\xA3\xCC\x87 \xE1\xBA\x8B\xCC\xA3",  // marks left over once composed, in order
        "\xEA\xB0\x80\xED\x9E\xA3 \xE1\x84\x80\xE1\x85\xB6",  // syllables, a jamo pair that does not compose
        "\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80 \xD7\xA9\xD6\xB8",
    };
    for (const std::string& text : texts) {
        std::string copy = text;
        const char* before = copy.data();
        compose_nfc_in_place(copy);
        EXPECT_EQ(copy, text);
        EXPECT_EQ(copy.data(), before) << text;  // not even reallocated
        EXPECT_EQ(compose_nfc(text), text);
    }
}

TEST(NfcCompositionTest, BytesThatAreNoUtf8StayAndComposeWithNothing) {
    struct Case {
        std::string input;
        std::string nfc;
    };
    const std::vector<Case> cases = {
        {"\xFF", "\xFF"},
        {"e\xCC", "e\xCC"},                           // a truncated acute
        {"e\xCC\x81\xFF", "\xC3\xA9\xFF"},            // the acute before the stray byte composes
        {"e\xFF\xCC\x81", "e\xFF\xCC\x81"},           // the stray byte stands between them
        {"e\x80\xCC\x81", "e\x80\xCC\x81"},           // a lone continuation byte too
        {"\xED\xA0\x80\xCC\x81", "\xED\xA0\x80\xCC\x81"},  // an encoded surrogate
        {"\xC0\xA5\xCC\x81", "\xC0\xA5\xCC\x81"},     // an overlong sequence
        {"\xF4\x90\x80\x80", "\xF4\x90\x80\x80"},     // beyond U+10FFFF
        {"\xCC\xA3\xCC\x81\xFF\xCC\x81\xCC\xA3", "\xCC\xA3\xCC\x81\xFF\xCC\xA3\xCC\x81"},  // marks still sort
    };
    for (const Case& c : cases) EXPECT_EQ(compose_nfc(c.input), c.nfc);
}

}  // namespace
