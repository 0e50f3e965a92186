#pragma once
// The server's HTTP/1.1 subset: one request per connection, no chunked bodies. The parser
// is stateless: it looks at every byte received so far and decides.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "capture-server/src/http/http_request.h"

namespace qmaudio {

namespace HTTPParser {

inline constexpr std::size_t kMaxHeaderBytes = 16384;
inline constexpr std::int64_t kMaxBodyBytes = 1048576;

struct Complete {
  HTTPRequest request;
};
// Rejected with this status; `drain` request bytes are still due from the peer and should
// be read and dropped before answering (0 or less: answer at once).
struct Refuse {
  int status;
  std::int64_t drain;
};
// More bytes are due. When the head has come whole and only the body is missing, the request
// without its body, so the server may see the token before the body arrives.
struct Incomplete {
  std::optional<HTTPRequest> head;
};

using Outcome = std::variant<Complete, Refuse, Incomplete>;

Outcome parse(std::string_view data);

}  // namespace HTTPParser

}  // namespace qmaudio
