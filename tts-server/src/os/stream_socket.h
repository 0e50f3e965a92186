#pragma once

// The calls the HTTP front door makes on stream sockets, none of which ever blocks.

#include <cstddef>
#include <string>

namespace qmtts {

struct Accepted {
    int fd = -1;
    // No descriptor was left to give the connection (the process's or the system's limit).
    bool out_of_descriptors = false;
};

// Takes the next pending connection of a listening socket, non-blocking and closed on exec;
// fd -1 when none is pending or accepting failed.
Accepted accept_connection(int listener);

// Puts the socket in blocking (true) or non-blocking mode; false on failure.
bool set_blocking(int fd, bool blocking);

enum class Received { some, none_yet, ended };
// Appends what has arrived, at most `room` bytes, to `into`, without waiting.
Received receive_now(int fd, std::string& into, std::size_t room);

// Sends what the socket takes now without waiting; whether it took every byte.
bool send_now(int fd, const std::string& bytes);

// Ends the sending half, so the client reads to the end of what it was sent.
void end_sending(int fd);
// Closes; abortive (a reset, nothing left lingering in the system) for a connection dropped
// unanswered.
void close_socket(int fd, bool abortive);

}  // namespace qmtts
