/*
 * Compiles a regular expression into a small instruction program and runs it over bytes without
 * backtracking. The constructor has Parser turn the pattern into a tree of Nodes, storing byte
 * sets in sets_ on the way, then has Compiler flatten the tree into program_, closed by one match
 * instruction. full_match walks the text once and keeps a list of the instructions that could
 * apply next, so its time is bounded by text length times program size. Instructions refer to sets
 * by index, so sets_ and program_ belong together.
 */
#include "engine/assets/linear_regex.h"

#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

namespace engine::assets {

namespace {

// Counted repetitions and group nesting beyond these are refused outright; the program
// size limit would stop them later, but only after building a large tree.
constexpr int k_max_repeat_count = 1000;
// Depth is 0 at the top level, so 128 nested groups pass and the 129th fails. This also bounds the
// recursion in Parser and Compiler.
constexpr int k_max_nesting = 128;
// Stands for "no upper limit" in max. It is smaller than every real count, so it must be tested
// before max is compared with min.
constexpr int k_unbounded = -1;

// A parse tree node; only the fields its kind needs carry meaning. `set` is an index into the
// parser's sets, and min and max belong to repeat, whose single child is the repeated item. An
// empty alternative is a concat without children.
struct Node {
    enum class Kind { empty, byte, set, any, concat, alternation, repeat, line_begin, line_end, word_boundary, not_word_boundary };
    Kind kind = Kind::empty;
    std::uint8_t byte = 0;
    std::uint32_t set = 0;
    int min = 0;
    int max = 0;
    std::vector<Node> children;
};

Node make_node(Node::Kind kind) {
    Node node;
    node.kind = kind;
    return node;
}

bool is_word_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Recursive descent over the pattern: disjunction, alternative, term, atom, and back to
// disjunction for a group. pos_ is the one shared cursor, and each step leaves it just past what
// it consumed. There is no recovery from an error: fail() throws out of the whole parse.
class Parser {
public:
    Parser(std::string_view pattern, std::vector<std::bitset<256>>& sets) : pattern_(pattern), sets_(sets) {}

    Node parse() {
        Node root = disjunction(0);
        // alternative() stops only at the end, at '|' or at ')', and disjunction() takes each '|',
        // so anything left here starts with a ')' that no group opened.
        if (pos_ != pattern_.size()) {
            fail("unmatched )");
        }
        return root;
    }

private:
    [[noreturn]] void fail(std::string_view reason) const {
        throw std::runtime_error("invalid regular expression: " + std::string(reason) + ": " + std::string(pattern_));
    }

    bool at_end() const { return pos_ >= pattern_.size(); }
    // Does not check for the end, so callers test at_end() first; next() does its own check.
    char peek() const { return pattern_[pos_]; }
    char next() {
        if (at_end()) {
            fail("unexpected end");
        }
        return pattern_[pos_++];
    }

    Node disjunction(int depth) {
        if (depth > k_max_nesting) {
            fail("groups nested too deeply");
        }
        Node first = alternative(depth);
        if (at_end() || peek() != '|') {
            return first;
        }
        Node alternation = make_node(Node::Kind::alternation);
        alternation.children.push_back(std::move(first));
        while (!at_end() && peek() == '|') {
            ++pos_;
            alternation.children.push_back(alternative(depth));
        }
        return alternation;
    }

    // May return an empty concat: "a|" and "()" are valid, and the empty branch matches the empty
    // text.
    Node alternative(int depth) {
        Node sequence = make_node(Node::Kind::concat);
        while (!at_end() && peek() != '|' && peek() != ')') {
            sequence.children.push_back(term(depth));
        }
        return sequence;
    }

    Node term(int depth) {
        const char c = peek();
        if (c == '^' || c == '$') {
            ++pos_;
            reject_quantifier();
            return make_node(c == '^' ? Node::Kind::line_begin : Node::Kind::line_end);
        }
        // Taken before atom() because these two consume no byte and may not be repeated;
        // escape_atom() would refuse them as unknown escapes.
        if (c == '\\' && pos_ + 1 < pattern_.size() && (pattern_[pos_ + 1] == 'b' || pattern_[pos_ + 1] == 'B')) {
            const bool negated = pattern_[pos_ + 1] == 'B';
            pos_ += 2;
            reject_quantifier();
            return make_node(negated ? Node::Kind::not_word_boundary : Node::Kind::word_boundary);
        }
        Node item = atom(depth);
        int min = 0;
        int max = 0;
        if (!quantifier(min, max)) {
            return item;
        }
        if (!at_end() && peek() == '?') {
            ++pos_;  // a lazy quantifier matches the same set of texts
        }
        reject_quantifier();
        Node repeat = make_node(Node::Kind::repeat);
        repeat.min = min;
        repeat.max = max;
        repeat.children.push_back(std::move(item));
        return repeat;
    }

    // Called where a quantifier would have no item to act on. A malformed one, as in "^{x", fails
    // inside quantifier() with that method's message instead.
    void reject_quantifier() {
        int min = 0;
        int max = 0;
        const std::size_t saved = pos_;
        if (quantifier(min, max)) {
            pos_ = saved;
            fail("nothing to repeat");
        }
    }

    // Returns false and consumes nothing if no quantifier comes next. A '{' commits to one: "{3}"
    // gives 3 and 3, "{3,}" gives 3 and k_unbounded, "{3,5}" gives 3 and 5, and "{,5}" is an error
    // because number() needs a digit.
    bool quantifier(int& min, int& max) {
        if (at_end()) {
            return false;
        }
        switch (peek()) {
            case '*': ++pos_; min = 0; max = k_unbounded; return true;
            case '+': ++pos_; min = 1; max = k_unbounded; return true;
            case '?': ++pos_; min = 0; max = 1; return true;
            case '{': break;
            default: return false;
        }
        ++pos_;
        min = number();
        max = min;
        if (!at_end() && peek() == ',') {
            ++pos_;
            max = !at_end() && is_digit(peek()) ? number() : k_unbounded;
        }
        if (at_end() || next() != '}') {
            fail("invalid repetition");
        }
        if (max != k_unbounded && max < min) {
            fail("repetition range out of order");
        }
        return true;
    }

    int number() {
        if (at_end() || !is_digit(peek())) {
            fail("invalid repetition");
        }
        int value = 0;
        while (!at_end() && is_digit(peek())) {
            value = value * 10 + (next() - '0');
            // Checked after each digit, so value is at most 1000 before the next multiplication
            // and cannot overflow, however long the run of digits.
            if (value > k_max_repeat_count) {
                fail("repetition count too large");
            }
        }
        return value;
    }

    Node atom(int depth) {
        const char c = next();
        switch (c) {
            case '.': return make_node(Node::Kind::any);
            case '(': return group(depth);
            case '[': return class_atom();
            case '\\': return escape_atom();
            case '*':
            case '+':
            case '?': fail("nothing to repeat");
            case '{': fail("unexpected {");
            // A ']' or '}' met here stands for itself, as does a byte of 0x80 or above. Matching
            // is by byte, so a two-byte UTF-8 character becomes two nodes, and a quantifier after
            // it applies to its last byte.
            default: return byte_node(static_cast<std::uint8_t>(c));
        }
    }

    // Groups only set precedence. Nothing is captured, so "(x)" and "(?:x)" give the same tree,
    // with no node for the group itself.
    Node group(int depth) {
        if (!at_end() && peek() == '?') {
            ++pos_;
            const char kind = next();
            if (kind == '=' || kind == '!') {
                fail("lookahead is not supported");
            }
            if (kind != ':') {
                fail("unsupported group");
            }
        }
        Node inner = disjunction(depth + 1);
        if (at_end() || next() != ')') {
            fail("missing )");
        }
        return inner;
    }

    static Node byte_node(std::uint8_t byte) {
        Node node = make_node(Node::Kind::byte);
        node.byte = byte;
        return node;
    }

    // Adds a new set on each call without looking for an equal one. The node keeps an index, which
    // stays valid while the vector grows.
    Node set_node(const std::bitset<256>& set) {
        Node node = make_node(Node::Kind::set);
        node.set = static_cast<std::uint32_t>(sets_.size());
        sets_.push_back(set);
        return node;
    }

    static std::bitset<256> class_escape_set(char c) {
        std::bitset<256> set;
        // Setting bit 0x20 turns an ASCII capital into its small letter, so 'D' picks the digit
        // test and the return complements the result. The complement covers bytes from 0x80 up, so
        // \D, \W and \S match those too.
        const char lower = static_cast<char>(c | 0x20);
        for (int b = 0; b < 256; ++b) {
            const auto u = static_cast<unsigned char>(b);
            const bool in = lower == 'd' ? (u >= '0' && u <= '9')
                            : lower == 'w' ? is_word_byte(u)
                                           : (u == ' ' || (u >= '\t' && u <= '\r'));
            set[static_cast<std::size_t>(b)] = in;
        }
        return c == lower ? set : ~set;
    }

    static bool is_class_escape(char c) {
        return c == 'd' || c == 'D' || c == 'w' || c == 'W' || c == 's' || c == 'S';
    }

    // One escaped byte after the backslash (the escape letter already read).
    std::uint8_t escaped_byte(char c, bool in_class) {
        switch (c) {
            case 'f': return 0x0C;
            case 'n': return 0x0A;
            case 'r': return 0x0D;
            case 't': return 0x09;
            case 'v': return 0x0B;
            case 'b':
                // A backspace only inside a class; outside one, term() has already read \b as a
                // word boundary.
                if (in_class) return 0x08;
                break;
            case 'c': {
                const char letter = next();
                if (!((letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z'))) {
                    fail("invalid control escape");
                }
                // Maps a letter of either case to 1 through 26: for "\cJ", 'J' is 74 and 74 % 32
                // is 10, the line feed.
                return static_cast<std::uint8_t>(letter % 32);
            }
            case 'x': return static_cast<std::uint8_t>(hex_digits(2));
            case 'u': {
                const int value = hex_digits(4);
                if (value > 0xFF) {
                    fail("unicode escapes above \\u00FF are not supported");
                }
                return static_cast<std::uint8_t>(value);
            }
            case '0':
                if (!at_end() && is_digit(peek())) {
                    fail("invalid escape");
                }
                return 0;
            default: break;
        }
        if (c >= '1' && c <= '9') {
            fail("backreferences are not supported");
        }
        // Unknown letters and '_' are errors rather than literals. Punctuation and bytes from 0x80
        // up fall through and stand for themselves, so "\." is a plain dot.
        if (is_word_byte(static_cast<unsigned char>(c))) {
            fail("invalid escape");
        }
        return static_cast<std::uint8_t>(c);
    }

    int hex_digits(int count) {
        int value = 0;
        for (int i = 0; i < count; ++i) {
            const int digit = hex_value(next());
            if (digit < 0) {
                fail("invalid hexadecimal escape");
            }
            value = value * 16 + digit;
        }
        return value;
    }

    Node escape_atom() {
        const char c = next();
        if (is_class_escape(c)) {
            return set_node(class_escape_set(c));
        }
        return byte_node(escaped_byte(c, false));
    }

    // One member of a class: a byte (returned) or a whole escape set (merged into `set`).
    bool class_member(std::bitset<256>& set, std::uint8_t& byte) {
        const char c = next();
        if (c != '\\') {
            byte = static_cast<std::uint8_t>(c);
            return true;
        }
        const char escape = next();
        if (is_class_escape(escape)) {
            set |= class_escape_set(escape);
            return false;
        }
        byte = escaped_byte(escape, true);
        return true;
    }

    // A ']' straight after the opening ends the class: "[]" gives an empty set that matches no
    // byte, and "[^]" gives a set that matches every byte, line breaks included.
    Node class_atom() {
        std::bitset<256> set;
        bool negated = false;
        if (!at_end() && peek() == '^') {
            negated = true;
            ++pos_;
        }
        while (true) {
            if (at_end()) {
                fail("missing ]");
            }
            if (peek() == ']') {
                ++pos_;
                break;
            }
            std::uint8_t low = 0;
            if (!class_member(set, low)) {
                // A whole escape set cannot start a range, so "[\d-z]" fails. In "[\d-]" the
                // hyphen comes last and is read as an ordinary byte on the next pass.
                if (!at_end() && peek() == '-' && pos_ + 1 < pattern_.size() && pattern_[pos_ + 1] != ']') {
                    fail("invalid class range");
                }
                continue;
            }
            // A '-' makes a range only if another member follows it, so "[a-]" holds 'a' and '-'.
            if (at_end() || peek() != '-' || pos_ + 1 >= pattern_.size() || pattern_[pos_ + 1] == ']') {
                set.set(low);
                continue;
            }
            ++pos_;
            std::uint8_t high = 0;
            // class_member returns false for an escape set, so "[a-\d]" fails here just as "[z-a]"
            // does; "[a-a]" is a valid range of one byte.
            if (!class_member(set, high) || high < low) {
                fail("invalid class range");
            }
            // The counter is an int because high can be 0xFF; an 8-bit counter would wrap to 0 and
            // the loop would never end.
            for (int b = low; b <= high; ++b) {
                set.set(static_cast<std::size_t>(b));
            }
        }
        return set_node(negated ? ~set : set);
    }

    std::string_view pattern_;
    std::vector<std::bitset<256>>& sets_;
    std::size_t pos_ = 0;
};

// Flattens the tree by appending to the program. Instructions run on into the next one by default,
// so only split and jump carry targets. Targets not yet known are filled in later through an
// index, since push may reallocate the vector and invalidate a reference to an element.
class Compiler {
public:
    Compiler(std::vector<LinearRegex::Instruction>& program, std::string_view pattern)
        : program_(program), pattern_(pattern) {}

    void emit(const Node& node) {
        using Op = LinearRegex::Op;
        switch (node.kind) {
            case Node::Kind::empty: return;
            case Node::Kind::byte: push({Op::byte, node.byte}); return;
            case Node::Kind::set: push({Op::set, 0, node.set}); return;
            case Node::Kind::any: push({Op::any}); return;
            case Node::Kind::line_begin: push({Op::line_begin}); return;
            case Node::Kind::line_end: push({Op::line_end}); return;
            case Node::Kind::word_boundary: push({Op::word_boundary}); return;
            case Node::Kind::not_word_boundary: push({Op::not_word_boundary}); return;
            case Node::Kind::concat:
                for (const Node& child : node.children) {
                    emit(child);
                }
                return;
            case Node::Kind::alternation: emit_alternation(node); return;
            case Node::Kind::repeat: emit_repeat(node); return;
        }
    }

    // Must run once, after the whole tree. Jumps and skips left pointing past the last instruction
    // land on this match, and it keeps pc + 1 a valid index after every other instruction.
    void finish() { push({LinearRegex::Op::match}); }

private:
    std::uint32_t here() const { return static_cast<std::uint32_t>(program_.size()); }

    std::uint32_t push(LinearRegex::Instruction instruction) {
        // Nested counts multiply: "(a{100}){100}" asks for 10000 instructions although each count
        // passes number(). The size is therefore tested before every append.
        if (program_.size() >= LinearRegex::k_max_program_size) {
            throw std::runtime_error("invalid regular expression: pattern is too complex: " + std::string(pattern_));
        }
        program_.push_back(instruction);
        return here() - 1;
    }

    // Each branch but the last gets a split before it and a jump after it. "a|b|c" becomes 0 split
    // 1,3; 1 a; 2 jump 7; 3 split 4,6; 4 b; 5 jump 7; 6 c. The jumps wait in exits until the end
    // is known.
    void emit_alternation(const Node& node) {
        using Op = LinearRegex::Op;
        std::vector<std::uint32_t> exits;
        for (std::size_t i = 0; i < node.children.size(); ++i) {
            if (i + 1 == node.children.size()) {
                emit(node.children[i]);
                break;
            }
            const std::uint32_t split = push({Op::split});
            program_[split].x = here();
            emit(node.children[i]);
            exits.push_back(push({Op::jump}));
            program_[split].y = here();
        }
        for (const std::uint32_t exit : exits) {
            program_[exit].x = here();
        }
    }

    // Expands counts by copying the child: first min required copies, then either a loop or max -
    // min optional ones.
    void emit_repeat(const Node& node) {
        using Op = LinearRegex::Op;
        const Node& child = node.children.front();
        for (int i = 0; i < node.min; ++i) {
            emit(child);
        }
        // The split leads into the body or past it, and the jump returns to the split. "a+"
        // becomes 0 a; 1 split 2,4; 2 a; 3 jump 1.
        if (node.max == k_unbounded) {
            const std::uint32_t split = push({Op::split});
            program_[split].x = here();
            emit(child);
            program_[push({Op::jump})].x = split;
            program_[split].y = here();
            return;
        }
        // Each optional copy can be skipped together with all later ones. "a{2,4}" becomes 0 a; 1
        // a; 2 split 3,6; 3 a; 4 split 5,6; 5 a. With max equal to min nothing is added.
        std::vector<std::uint32_t> skips;
        for (int i = node.min; i < node.max; ++i) {
            const std::uint32_t split = push({Op::split});
            program_[split].x = here();
            skips.push_back(split);
            emit(child);
        }
        for (const std::uint32_t split : skips) {
            program_[split].y = here();
        }
    }

    std::vector<LinearRegex::Instruction>& program_;
    std::string_view pattern_;
};

}  // namespace

LinearRegex::LinearRegex(std::string_view pattern) {
    if (pattern.size() > k_max_pattern_bytes) {
        throw std::runtime_error("invalid regular expression: pattern is longer than " +
                                 std::to_string(k_max_pattern_bytes) + " bytes");
    }
    // Parsing fills sets_ before any code is emitted. Both stages throw on a bad pattern, so a
    // constructed object holds a complete program.
    const Node root = Parser(pattern, sets_).parse();
    Compiler compiler(program_, pattern);
    compiler.emit(root);
    compiler.finish();
}

// True only if the pattern covers the whole text: matching starts at position 0 alone, and a match
// counts only after the last byte. The working lists are local, so a call leaves the object
// unchanged.
bool LinearRegex::full_match(std::string_view text) const {
    constexpr std::size_t k_never = std::numeric_limits<std::size_t>::max();
    std::vector<std::uint32_t> current;
    std::vector<std::uint32_t> following;
    std::vector<std::uint32_t> stack;
    // mark[pc] is the last position at which pc was entered. Positions only grow and none equals
    // k_never, so the marks need no clearing between bytes.
    std::vector<std::size_t> mark(program_.size(), k_never);
    current.reserve(program_.size());
    following.reserve(program_.size());

    const auto word_before = [&](std::size_t pos) {
        return pos > 0 && is_word_byte(static_cast<unsigned char>(text[pos - 1]));
    };
    const auto word_at = [&](std::size_t pos) {
        return pos < text.size() && is_word_byte(static_cast<unsigned char>(text[pos]));
    };
    // Follows every jump, split and satisfied assertion from pc; the byte-consuming and
    // match instructions reached join the list. Each pc enters once per position.
    const auto add = [&](std::vector<std::uint32_t>& list, std::uint32_t start, std::size_t pos) {
        stack.push_back(start);
        while (!stack.empty()) {
            const std::uint32_t pc = stack.back();
            stack.pop_back();
            // Besides dropping duplicates, this ends loops that consume nothing. In "()*" the
            // split at 0 leads to the jump at 1, which leads back to 0; the second visit stops
            // here.
            if (mark[pc] == pos) {
                continue;
            }
            mark[pc] = pos;
            const Instruction& instruction = program_[pc];
            switch (instruction.op) {
                case Op::jump: stack.push_back(instruction.x); break;
                case Op::split:
                    // x is explored first, but the order does not affect the result, because only
                    // the set of reachable instructions counts.
                    stack.push_back(instruction.y);
                    stack.push_back(instruction.x);
                    break;
                case Op::line_begin:
                    // '^' holds only at the start of the text and '$' only at its end, never at a
                    // line break inside it.
                    if (pos == 0) stack.push_back(pc + 1);
                    break;
                case Op::line_end:
                    if (pos == text.size()) stack.push_back(pc + 1);
                    break;
                case Op::word_boundary:
                    if (word_before(pos) != word_at(pos)) stack.push_back(pc + 1);
                    break;
                case Op::not_word_boundary:
                    if (word_before(pos) == word_at(pos)) stack.push_back(pc + 1);
                    break;
                default: list.push_back(pc); break;
            }
        }
    };

    add(current, 0, 0);
    for (std::size_t pos = 0; pos < text.size(); ++pos) {
        // With no candidate left, no later byte can revive the match.
        if (current.empty()) {
            return false;
        }
        const auto c = static_cast<unsigned char>(text[pos]);
        following.clear();
        for (const std::uint32_t pc : current) {
            const Instruction& instruction = program_[pc];
            bool step = false;
            switch (instruction.op) {
                case Op::byte: step = instruction.byte == c; break;
                case Op::set: step = sets_[instruction.x][c]; break;
                // '.' skips only these two bytes, whereas a negated class such as "[^a]" accepts
                // them.
                case Op::any: step = c != '\n' && c != '\r'; break;
                // A match instruction reached before the end of the text lands here and steps
                // nowhere, so matching a mere prefix does not count.
                default: break;
            }
            if (step) {
                // The follow-up is entered at the position after the byte, which is the one its
                // assertions and marks must refer to.
                add(following, pc + 1, pos + 1);
            }
        }
        current.swap(following);
    }
    // For empty text the loop above never runs, and this list comes straight from the first add:
    // "a*" accepts the empty text, "a" does not.
    for (const std::uint32_t pc : current) {
        if (program_[pc].op == Op::match) {
            return true;
        }
    }
    return false;
}

}  // namespace engine::assets
