// The capture server's request parser, fed what a connection has received so far (it sees
// every prefix of a request as bytes arrive), and the JSON of a complete request's body.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "capture-server/src/http/http_parser.h"
#include "capture-server/src/json/json_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    qmaudio::HTTPParser::parse(bytes.substr(0, size / 2));
    const auto outcome = qmaudio::HTTPParser::parse(bytes);
    if (const auto* complete = std::get_if<qmaudio::HTTPParser::Complete>(&outcome)) {
        qmaudio::read_json_object(complete->request.body);
    }
    return 0;
}
