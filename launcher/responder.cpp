// One thread, one connection at a time, blocking sockets: accept, one read, one
// substring test, the fixed head and the body in one send of one constant range, close.
#include "responder.h"

#include "embedded_assets.h"

#include <chrono>
#include <cstring>

namespace {

const response_row capture_row = {SCREENSHOT_PNG_RESPONSE, sizeof SCREENSHOT_PNG_RESPONSE,
                                  SCREENSHOT_PNG, sizeof SCREENSHOT_PNG};
const response_row page_row = {INDEX_HTML_RESPONSE, sizeof INDEX_HTML_RESPONSE, INDEX_HTML,
                               sizeof INDEX_HTML};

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

// True when the line at text (length bytes, its "\r\n" not counted) is a header field
// of that name, in any case; value then points behind the ':'.
bool is_field(const char* text, int length, const char* name, const char*& value) {
    int name_length = static_cast<int>(std::strlen(name));
    if (length <= name_length || text[name_length] != ':') {
        return false;
    }
    for (int i = 0; i < name_length; ++i) {
        char c =
            text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
        if (c != name[i]) {
            return false;
        }
    }
    value = text + name_length + 1;
    return true;
}

// True when the value (up to end) is 0, in one or more digits, with blanks around.
bool is_zero_value(const char* value, const char* end) {
    while (value < end && (*value == ' ' || *value == '\t')) {
        ++value;
    }
    const char* digits = value;
    while (value < end && *value == '0') {
        ++value;
    }
    bool zero = value > digits;
    while (value < end && (*value == ' ' || *value == '\t')) {
        ++value;
    }
    return zero && value == end;
}

// True when the header block (length bytes, ending in the blank line) announces a body:
// any Transfer-Encoding, or a Content-Length that is not 0 (or cannot be read as 0).
bool declares_body(const char* block, int length) {
    int line = 0;
    while (line + 1 < length && !(block[line] == '\r' && block[line + 1] == '\n')) {
        ++line; // the request line
    }
    for (line += 2; line < length - 2;) {
        int end = line;
        while (end < length - 2 && !(block[end] == '\r' && block[end + 1] == '\n')) {
            ++end;
        }
        const char* value;
        if (is_field(block + line, end - line, "transfer-encoding", value)) {
            return true;
        }
        if (is_field(block + line, end - line, "content-length", value) &&
            !is_zero_value(value, block + end)) {
            return true;
        }
        line = end + 2;
    }
    return false;
}

} // namespace

const response_row& choose_response(const char* request) {
    return std::strstr(request, "screenshot.png") ? capture_row : page_row;
}

const response_row* answer_request(char* request, int received) {
    if (received <= 0) {
        return nullptr;
    }
    request[received] = '\0';
    return &choose_response(request);
}

bool request_complete_in_first_read(const char* request, int received) {
    if (received <= 0 || received >= request_capacity) {
        return false;
    }
    if (!starts_with(request, received, "GET ") && !starts_with(request, received, "HEAD ")) {
        return false;
    }
    return header_block_end(request, received) == received && !declares_body(request, received);
}

bool send_all(socket_handle connection, const unsigned char* bytes, std::uint32_t count) {
    std::uint32_t sent = 0;
    while (sent < count) {
        int result = net_send_constant(connection, bytes + sent, count - sent);
        if (result <= 0) {
            return false;
        }
        sent += static_cast<std::uint32_t>(result);
    }
    return true;
}

bool send_response(socket_handle connection, const response_row& row) {
    return send_all(connection, row.bytes, row.length);
}

// Closing a socket that still holds unread input makes the system reset the
// connection, and the peer may lose the end of the response it has not read yet. So:
// send FIN, read away (never look at) whatever else the peer sent until it closes,
// within bounds of time and bytes, then close.
std::uint32_t finish_connection(socket_handle connection, char* scratch, int scratch_size) {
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
    return drained;
}

void answer_connection(socket_handle connection, char* request, int received) {
    const response_row* row = answer_request(request, received);
    if (!row) {
        net_close(connection); // closed before sending, silent, or failed
    } else if (!send_response(connection, *row)) {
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

listening_socket listen_on_loopback(int port) {
    socket_handle listener = net_open_tcp();
    net_allow_address_reuse(listener);
    if (net_bind_loopback(listener, port) != 0) {
        return {no_socket, false};
    }
    bool inherited = net_set_inherited_timeouts(listener, receive_timeout_ms, send_timeout_ms);
    if (net_listen(listener, 8) != 0) {
        return {no_socket, false};
    }
    return {listener, inherited};
}

void serve_forever(listening_socket serving) {
    static char request[request_capacity + 1];
    const constant_range responses[] = {{page_row.bytes, page_row.length},
                                        {capture_row.bytes, capture_row.length}};
    net_send_from_own_file(responses, 2);
    // Everything the loop needs is open or set: nothing else is needed from here on.
    restrict_to_serving();
    for (;;) {
        socket_handle connection = net_accept(serving.listener);
        if (connection == no_socket) {
            pause_ms(accept_retry_ms);
            continue;
        }
        if (!serving.timeouts_inherited) {
            net_set_timeouts(connection, receive_timeout_ms, send_timeout_ms);
        }
        // The read fills the buffer but for the byte of the NUL stored behind it.
        int received = net_receive(connection, request, static_cast<int>(sizeof request) - 1);
        answer_connection(connection, request, received);
    }
}
