#pragma once
// The query parameters of a request target read as a URL reference.

#include <map>
#include <string>
#include <string_view>

namespace qmaudio {

// Parameters of the target's query, names and values percent-decoded ("+" stays "+");
// a parameter without "=" maps to the empty text; empty when the target is not a
// valid URL reference or has no query.
std::map<std::string, std::string> parse_query(std::string_view target);

}  // namespace qmaudio
