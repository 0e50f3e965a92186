/*
 * Parses the fixture once into lookup tables and hands out one shared, read-only copy. A line's
 * first word picks the table it goes to, and code points on it are hexadecimal. Category runs keep
 * only their start, so a run reaches up to the next one and lookups depend on the file listing
 * them in ascending order.
 */
#pragma once

// Reads tests/fixtures/text/unicode_reference.txt: general categories, first code points of NFD
// and NFKD expansions as Python's unicodedata reports them (tools/unicode/make_reference_fixtures.py).

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace text_test {

struct UnicodeReference {
    std::string version;
    std::vector<std::pair<uint32_t, std::string>> category_runs;  // first code point, category
    struct NfdRun {
        uint32_t first, last, nfd;
    };
    std::vector<NfdRun> nfd_runs;
    std::map<uint32_t, std::vector<uint32_t>> nfkd;  // Hangul syllables left out

    const std::string& category(uint32_t cp) const {
        // Finds the first run starting after cp and steps one back: with runs at 0x41 (Lu) and
        // 0x5B (Ps), 0x45 stops at 0x5B and yields Lu. The step back needs a run that starts at or
        // below cp.
        auto it = std::upper_bound(category_runs.begin(), category_runs.end(), cp,
                                   [](uint32_t c, const auto& run) { return c < run.first; });
        return std::prev(it)->second;
    }
    bool assigned(uint32_t cp) const { return category(cp) != "Cn"; }
};

inline const UnicodeReference& unicode_reference() {
    static const UnicodeReference reference = [] {
        const std::string path = std::string(QUILLMARSH_FIXTURES_DIR) + "/text/unicode_reference.txt";
        std::ifstream in(path);
        if (!in) throw std::runtime_error("cannot open " + path);
        UnicodeReference r;
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string kind;
            // std::hex stays set on the stream, so the integer reads below take digits such as
            // "1F600" without a prefix.
            fields >> kind >> std::hex;
            if (kind == "version") {
                fields >> r.version;
            } else if (kind == "cat") {
                uint32_t cp = 0;
                std::string cat;
                fields >> cp >> cat;
                r.category_runs.emplace_back(cp, cat);
            } else if (kind == "nfd") {
                UnicodeReference::NfdRun run{};
                fields >> run.first >> run.last >> run.nfd;
                r.nfd_runs.push_back(run);
            } else if (kind == "nfkd") {
                uint32_t cp = 0, part = 0;
                fields >> cp;
                std::vector<uint32_t>& parts = r.nfkd[cp];
                while (fields >> part) parts.push_back(part);
            }
        }
        return r;
    }();
    return reference;
}

}  // namespace text_test
