// One line from the desktop product as the browser helper reads it: as a message, and as
// JSON under each policy for repeated member names.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "browser-helper/src/protocol/incoming.h"
#include "browser-helper/src/protocol/json_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    protocol::parse_incoming(line);
    for (const auto duplicates : {protocol::DuplicateMembers::Refuse, protocol::DuplicateMembers::KeepLast,
                                  protocol::DuplicateMembers::KeepAll}) {
        protocol::read_json(line, {duplicates, 128});
    }
    return 0;
}
