/*
 * Trims a string in place from both ends; the tail is cut first so that begin stays a valid index,
 * and all-white text becomes empty.
 */
#include "engine/io/ascii_whitespace.h"

namespace engine::io {

std::string trim_ascii_whitespace(std::string text) {
    std::size_t end = text.size();
    while (end > 0 && is_ascii_whitespace(text[end - 1])) {
        --end;
    }
    std::size_t begin = 0;
    while (begin < end && is_ascii_whitespace(text[begin])) {
        ++begin;
    }
    text.erase(end);
    text.erase(0, begin);
    return text;
}

}  // namespace engine::io
