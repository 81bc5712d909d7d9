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

const response_row* answer_request(char* request, int received, char* head, std::size_t head_size,
                                   std::uint32_t& head_length) {
    head_length = 0;
    if (received <= 0) {
        return nullptr;
    }
    request[received] = '\0';
    const response_row& row = choose_response(request);
    head_length = format_response_head(head, head_size, row);
    return &row;
}

void send_all(socket_handle connection, const unsigned char* bytes, std::uint32_t count) {
    std::uint32_t sent = 0;
    while (sent < count) {
        int result = net_send(connection, bytes + sent, count - sent);
        if (result <= 0) {
            return;
        }
        sent += static_cast<std::uint32_t>(result);
    }
}

void serve_forever(socket_handle listener) {
    static char request[request_capacity + 1];
    static char head[256];
    for (;;) {
        socket_handle connection = net_accept(listener);
        if (connection == no_socket) {
            pause_ms(accept_retry_ms);
            continue;
        }
        net_set_timeouts(connection, receive_timeout_ms, send_timeout_ms);
        int received = net_receive(connection, request, request_capacity);
        std::uint32_t head_length;
        const response_row* row = answer_request(request, received, head, sizeof head, head_length);
        if (row) {
            send_all(connection, reinterpret_cast<const unsigned char*>(head), head_length);
            send_all(connection, row->body, row->body_length);
            finish_connection(connection, request, request_capacity);
        } else {
            net_close(connection); // closed before sending, silent, or failed
        }
    }
}
