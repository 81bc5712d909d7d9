// The loopback responder: every connection gets one of the two embedded documents.
#pragma once

#include "platform.h"

#include <cstddef>
#include <cstdint>

struct response_row {
    const char* media_type;
    const unsigned char* body;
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

// Formats the response head into buffer; returns its length (capped to size - 1).
std::uint32_t format_response_head(char* buffer, std::size_t size, const response_row& row);

// Everything decided about a connection from its first read: received is what the read
// returned, the bytes (at most request_capacity) standing at the start of request. When
// bytes came in, stores the NUL behind them and returns the row whose body follows its
// head; head and head_length then name that row's head, formatted at its first use and
// never changed afterwards, so that it may be sent as the bodies are. When the peer
// closed or failed instead, returns null, head_length is 0 and nothing is to be sent.
const response_row* answer_request(char* request, int received, const char*& head,
                                   std::uint32_t& head_length);

// True when the first read (received bytes at request) holds one GET or HEAD request
// whose header block ends exactly where the read ends: such a peer has nothing more to
// send that closing the connection could stumble over. A read that filled the buffer,
// bytes after the header block (a body, a second request), any other method (it may
// carry a body) and a header block not yet ended all give false.
bool request_complete_in_first_read(const char* request, int received);

// Sends count bytes in order, stopping at the first failed send; true when all went out.
// The bytes stay unchanged for as long as the process runs (see net_send_constant).
bool send_all(socket_handle connection, const unsigned char* bytes, std::uint32_t count);

// Sends the head and then the body, both unchanging, in one gathered send as far as the
// system takes them, then the rest; stops at the first failed send. True when all went
// out.
bool send_response(socket_handle connection, const char* head, std::uint32_t head_length,
                   const response_row& row);

// Accepts and answers connections one at a time, for ever.
[[noreturn]] void serve_forever(socket_handle listener);
