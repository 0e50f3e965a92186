// The capture server's JSON reader of request bodies and scenario files.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "capture-server/src/json/json_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qmaudio::read_json(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
