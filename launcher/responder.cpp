// One thread, one connection at a time, blocking sockets: accept, one read, one
// substring test, the fixed head, the body straight from the constant array, close.
#include "responder.h"

#include "embedded_assets.h"

#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

const response_row capture_row = {"image/png", SCREENSHOT_PNG, sizeof SCREENSHOT_PNG};
const response_row page_row = {"text/html; charset=utf-8", INDEX_HTML, sizeof INDEX_HTML};

const char head_format[] = "HTTP/1.1 200 OK\r\n"
                           "Content-Type: %s\r\n"
                           "Content-Length: %u\r\n"
                           "Connection: close\r\n"
                           "\r\n";

// Closing a socket that still holds unread input makes the system reset the
// connection, and the peer may lose the end of the response it has not read yet. So:
// send FIN, read away (never look at) whatever else the peer sent until it closes,
// within bounds of time and bytes, then close.
void finish_connection(socket_handle connection, char* scratch, int scratch_size) {
    net_shutdown_send(connection);
    net_set_timeouts(connection, drain_timeout_ms, send_timeout_ms);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(drain_timeout_ms);
    std::uint32_t drained = 0;
    while (drained < drain_byte_limit && std::chrono::steady_clock::now() < deadline) {
        int received = net_receive(connection, scratch, scratch_size);
        if (received <= 0) {
            break;
        }
        drained += static_cast<std::uint32_t>(received);
    }
    net_close(connection);
}

bool starts_with(const char* text, int length, const char* prefix) {
    int prefix_length = static_cast<int>(std::strlen(prefix));
    return length >= prefix_length && std::memcmp(text, prefix, prefix_length) == 0;
}

// Where the first "\r\n\r\n" of the bytes ends, or -1.
int header_block_end(const char* bytes, int length) {
    for (int i = 0; i + 4 <= length; ++i) {
        if (bytes[i] == '\r' && bytes[i + 1] == '\n' && bytes[i + 2] == '\r' &&
            bytes[i + 3] == '\n') {
            return i + 4;
        }
    }
    return -1;
}

} // namespace

const response_row& choose_response(const char* request) {
    return std::strstr(request, "screenshot.png") ? capture_row : page_row;
}

std::uint32_t format_response_head(char* buffer, std::size_t size, const response_row& row) {
    int length = std::snprintf(buffer, size, head_format, row.media_type,
                               static_cast<unsigned>(row.body_length));
    if (length < 0) {
        return 0;
    }
    return static_cast<std::size_t>(length) < size ? static_cast<std::uint32_t>(length)
                                                   : static_cast<std::uint32_t>(size - 1);
}

const response_row* answer_request(char* request, int received, const char*& head,
                                   std::uint32_t& head_length) {
    // One head per row, formatted once: a send may leave these bytes to the system to
    // read after it has returned, so they never change afterwards.
    static char heads[2][256];
    static std::uint32_t head_lengths[2];
    head = heads[0];
    head_length = 0;
    if (received <= 0) {
        return nullptr;
    }
    request[received] = '\0';
    const response_row& row = choose_response(request);
    int index = &row == &capture_row ? 1 : 0;
    if (head_lengths[index] == 0) {
        head_lengths[index] = format_response_head(heads[index], sizeof heads[index], row);
    }
    head = heads[index];
    head_length = head_lengths[index];
    return &row;
}

bool request_complete_in_first_read(const char* request, int received) {
    if (received <= 0 || received >= request_capacity) {
        return false;
    }
    if (!starts_with(request, received, "GET ") && !starts_with(request, received, "HEAD ")) {
        return false;
    }
    return header_block_end(request, received) == received;
}

bool send_all(socket_handle connection, const unsigned char* bytes, std::uint32_t count) {
    std::uint32_t sent = 0;
    while (sent < count) {
        int result = net_send_constant(connection, bytes + sent, count - sent, nullptr, 0);
        if (result <= 0) {
            return false;
        }
        sent += static_cast<std::uint32_t>(result);
    }
    return true;
}

bool send_response(socket_handle connection, const char* head, std::uint32_t head_length,
                   const response_row& row) {
    const auto* head_bytes = reinterpret_cast<const unsigned char*>(head);
    int result = net_send_constant(connection, head_bytes, head_length, row.body, row.body_length);
    if (result <= 0) {
        return false;
    }
    auto sent = static_cast<std::uint32_t>(result);
    if (sent < head_length) {
        return send_all(connection, head_bytes + sent, head_length - sent) &&
               send_all(connection, row.body, row.body_length);
    }
    sent -= head_length;
    return send_all(connection, row.body + sent, row.body_length - sent);
}

void serve_forever(socket_handle listener) {
    static char request[request_capacity + 1];
    bool timeouts_inherited =
        net_set_inherited_timeouts(listener, receive_timeout_ms, send_timeout_ms);
    for (;;) {
        socket_handle connection = net_accept(listener);
        if (connection == no_socket) {
            pause_ms(accept_retry_ms);
            continue;
        }
        if (!timeouts_inherited) {
            net_set_timeouts(connection, receive_timeout_ms, send_timeout_ms);
        }
        int received = net_receive(connection, request, request_capacity);
        const char* head;
        std::uint32_t head_length;
        const response_row* row = answer_request(request, received, head, head_length);
        if (!row) {
            net_close(connection); // closed before sending, silent, or failed
        } else if (!send_response(connection, head, head_length, *row)) {
            // A failed or timed-out send leaves the socket in no state worth a drain.
            net_close(connection);
        } else if (request_complete_in_first_read(request, received) &&
                   !net_input_waiting(connection)) {
            // Nothing unread, and nothing more to come: the close cannot reset the
            // response, and its FIN follows the last bytes.
            net_close(connection);
        } else {
            finish_connection(connection, request, request_capacity);
        }
    }
}
