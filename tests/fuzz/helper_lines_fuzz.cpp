// What the desktop product sends the browser helper: the bytes go through the reader loop as
// they would arrive on its socket, and the whole input is also parsed as one line, as a message
// and as JSON under each policy for repeated member names.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>
#include <variant>

#include "browser-helper/src/main/event_queue.h"
#include "browser-helper/src/main/line_reader.h"
#include "browser-helper/src/protocol/incoming.h"
#include "browser-helper/src/protocol/json_reader.h"

namespace {

// Feeds the bytes through a pipe (inputs larger than its buffer are left out, since nobody would
// read the other end while writing). The loop must end with exactly one Closed event, last.
void read_through_socket(std::string_view bytes) {
    if (bytes.size() > 65536) return;
    int ends[2];
    if (::pipe(ends) != 0) return;
    if (::write(ends[1], bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    ::close(ends[1]);
    auto [sender, receiver] = program::event_queue();
    program::read_lines(ends[0], std::move(sender));
    bool closed = false;
    while (true) {
        const program::Received received = receiver.try_receive();
        const auto* event = std::get_if<program::Event>(&received);
        if (event == nullptr) break;
        if (closed) std::abort();
        closed = std::holds_alternative<program::ClosedEvent>(*event);
    }
    if (!closed) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    read_through_socket(bytes);
    protocol::parse_incoming(bytes);
    for (const auto duplicates : {protocol::DuplicateMembers::Refuse, protocol::DuplicateMembers::KeepLast,
                                  protocol::DuplicateMembers::KeepAll}) {
        protocol::read_json(bytes, {duplicates, 128});
    }
    return 0;
}
