#pragma once

#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace sampling_test {

// Whitespace-separated fields of every non-empty line of a file under tests/fixtures/sampling.
inline std::vector<std::vector<std::string>> read_fixture_rows(const std::string& name) {
    const std::string path = std::string(QUILLMARSH_FIXTURES_DIR) + "/sampling/" + name;
    std::ifstream in(path);
    if (!in) {
        throw std::runtime_error("missing fixture " + path);
    }
    std::vector<std::vector<std::string>> rows;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<std::string> row;
        for (std::string field; fields >> field;) {
            row.push_back(field);
        }
        if (!row.empty()) {
            rows.push_back(std::move(row));
        }
    }
    return rows;
}

// The scores the fixture generator gives draw `draw` of a case (its logits_for): a 31-bit LCG,
// values k / 1000 in float with k in [-8000, 8000]; with masked, LCG values divisible by 5
// give -inf everywhere but index 0.
inline std::vector<float> fixture_logits(std::uint64_t seed, std::uint64_t vocab, std::uint64_t draw, bool masked) {
    constexpr std::uint64_t k_mod = std::uint64_t{1} << 31;
    std::uint64_t state = (seed * 2654435761u + vocab * 40503u + draw * 97u + 12345u) % k_mod;
    std::vector<float> scores(vocab);
    for (std::uint64_t j = 0; j < vocab; ++j) {
        state = (state * 1103515245u + 12345u) % k_mod;
        const std::uint64_t r = state >> 8;
        const auto k = static_cast<std::int64_t>(r % 16001) - 8000;
        scores[j] = static_cast<float>(k) / 1000.0f;
        if (masked && j > 0 && r % 5 == 0) {
            scores[j] = -std::numeric_limits<float>::infinity();
        }
    }
    return scores;
}

}  // namespace sampling_test
