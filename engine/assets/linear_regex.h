#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace engine::assets {

// An ECMAScript-style regular expression over bytes, matched by walking all paths of its
// automaton at once, so the time is linear in the text for any pattern: patterns from
// untrusted files cannot stall the engine with catastrophic backtracking, and nothing
// recurses per text byte. Supported: literals, ".", classes with ranges and negation,
// \d \D \w \W \s \S, control, hex and unicode (up to \u00FF) escapes, groups, (?:...),
// alternation, * + ? {n} {n,} {n,m} (lazy forms too), ^ $ \b \B. Backreferences and
// lookaheads have no linear-time form and are refused.
class LinearRegex {
public:
    // Longest pattern accepted; longer ones are refused before parsing.
    static constexpr std::size_t k_max_pattern_bytes = 1024;
    // Largest automaton, counted repetitions expanded.
    static constexpr std::size_t k_max_program_size = 8192;

    // Throws std::runtime_error "invalid regular expression: <reason>: <pattern>".
    explicit LinearRegex(std::string_view pattern);

    // True when the whole text matches.
    bool full_match(std::string_view text) const;

    enum class Op : std::uint8_t { byte, set, any, split, jump, match, line_begin, line_end, word_boundary, not_word_boundary };
    struct Instruction {
        Op op = Op::match;
        std::uint8_t byte = 0;
        std::uint32_t x = 0;  // set index, or the first branch / jump target
        std::uint32_t y = 0;  // second branch of a split
    };

private:
    std::vector<Instruction> program_;
    std::vector<std::bitset<256>> sets_;
};

}  // namespace engine::assets
