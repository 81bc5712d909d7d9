// The loopback responder: every connection gets one of the two embedded documents.
#pragma once

#include "platform.h"

#include <cstddef>
#include <cstdint>

// One of the two responses: the head and right behind it the body, one range of
// constant data that is sent whole.
struct response_row {
    const unsigned char* bytes;
    std::uint32_t length;
    const unsigned char* body; // where the body starts within bytes
    std::uint32_t body_length;
};

// Longest wait for a connection's first bytes, and for a send to make progress. A
// browser on this machine sends its request within milliseconds of connecting and
// reads the body as fast as it arrives, so neither bound ever cuts a real page load;
// they only stop a silent or stalled peer from holding the loop.
inline constexpr int receive_timeout_ms = 2000;
inline constexpr int send_timeout_ms = 5000;

// Bounds on reading away what a peer sent beyond the first read, so that closing the
// connection does not reset it before the response has been delivered.
inline constexpr int drain_timeout_ms = 1000;
inline constexpr std::uint32_t drain_byte_limit = 256 * 1024;

// Pause after a failed accept. The failures that repeat (no descriptor or memory left)
// last until something else changes, so trying again at once would only spin.
inline constexpr int accept_retry_ms = 50;

// The most the first read of a connection takes; the request buffer has one byte more,
// for the NUL stored behind what arrived.
inline constexpr int request_capacity = 2047;

// The capture row when the request text holds "screenshot.png", else the page row.
const response_row& choose_response(const char* request);

// Everything decided about a connection from its first read: received is what the read
// returned, the bytes (at most request_capacity) standing at the start of request. When
// bytes came in, stores the NUL behind them and returns the row to send. When the peer
// closed or failed instead, returns null and nothing is to be sent.
const response_row* answer_request(char* request, int received);

// True when the first read (received bytes at request) holds one GET or HEAD request
// whose header block ends exactly where the read ends and declares no body (no
// Content-Length other than 0, no Transfer-Encoding): such a peer has nothing more to
// send that closing the connection could stumble over. A read that filled the buffer,
// bytes after the header block (a body, a second request), any other method, a header
// block not yet ended and one that announces a body all give false.
bool request_complete_in_first_read(const char* request, int received);

// Sends count bytes of constant data in order (see net_send_constant), stopping at the
// first failed send; true when all went out.
bool send_all(socket_handle connection, const unsigned char* bytes, std::uint32_t count);

// Sends the row's head and body; stops at the first failed send. True when all went out.
bool send_response(socket_handle connection, const response_row& row);

// Sends FIN on the connection, reads away what the peer still sends until it closes,
// then closes it; returns the bytes read away. Each receive waits at most
// drain_timeout_ms, none starts after drain_timeout_ms have passed, and none after
// drain_byte_limit bytes (the last may take up to scratch_size more): a peer holds the
// loop here for at most twice drain_timeout_ms.
std::uint32_t finish_connection(socket_handle connection, char* scratch, int scratch_size);

// Everything after the first read of an accepted connection, which left received (see
// net_receive) at request, a buffer of request_capacity + 1 bytes: sends the response
// the bytes ask for and closes the connection, at once when nothing can be waiting to be
// read, else through finish_connection (with request as its scratch).
void answer_connection(socket_handle connection, char* request, int received);

// The socket serve_forever serves on, and whether the connections it accepts inherit
// their time bounds from it (see net_set_inherited_timeouts).
struct listening_socket {
    socket_handle listener;
    bool timeouts_inherited;
};

// A new TCP socket bound to 127.0.0.1:port and listening. The bounds its connections
// inherit are set before it listens: a connection the system takes in before the loop
// begins has them too. On failure listener is no_socket, and net_error_text and
// net_bind_failure_advice tell why; the program ends then, so the socket is left open.
listening_socket listen_on_loopback(int port);

// Accepts and answers connections one at a time, for ever. First lets the responses be
// sent from the executable's own file where the system can (net_send_from_own_file),
// then gives up every right the loop does not use (restrict_to_serving).
[[noreturn]] void serve_forever(listening_socket serving);
