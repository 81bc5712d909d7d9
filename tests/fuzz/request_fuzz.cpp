// Feeds arbitrary first reads through the same path a connection takes: the bytes
// (cut to what one read can take) go into a buffer exactly one byte longer, the row and
// the head in front of its body are checked against the rule the responder promises,
// and the close-at-once rule reads the same bytes.
#include "embedded_assets.h"
#include "responder.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

bool ends_with(const char* text, std::size_t length, const char* tail) {
    std::size_t tail_length = std::strlen(tail);
    return length >= tail_length &&
           std::memcmp(text + length - tail_length, tail, tail_length) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int received = size < static_cast<std::size_t>(request_capacity) ? static_cast<int>(size)
                                                                     : request_capacity;
    // A heap buffer of the exact size, so that one byte too many is caught.
    char* request = static_cast<char*>(std::malloc(static_cast<std::size_t>(received) + 1));
    std::memcpy(request, data, static_cast<std::size_t>(received));

    const response_row* row = answer_request(request, received);
    if (received == 0) {
        require(row == nullptr);
    } else {
        require(row != nullptr);
        require(request[received] == '\0');
        // The text counts only where it stands in full before the first NUL.
        std::size_t text_length =
            strnlen(reinterpret_cast<const char*>(data), static_cast<std::size_t>(received));
        bool has_text = memmem(data, text_length, "screenshot.png", 14) != nullptr;
        require(row->body == (has_text ? SCREENSHOT_PNG : INDEX_HTML));
        require(row->body_length == (has_text ? sizeof SCREENSHOT_PNG : sizeof INDEX_HTML));
        // The head, then the document, in one range.
        const char* head = reinterpret_cast<const char*>(row->bytes);
        std::size_t head_length = row->length - row->body_length;
        require(row->bytes + head_length == row->body);
        require(head_length > 0 && head_length < 256);
        require(std::strncmp(head, "HTTP/1.1 200 OK\r\nContent-Type: ", 31) == 0);
        require(ends_with(head, head_length, "\r\nConnection: close\r\n\r\n"));
        bool complete = request_complete_in_first_read(request, received);
        require(!complete ||
                (std::strncmp(request, "GET ", 4) == 0 || std::strncmp(request, "HEAD ", 5) == 0));
    }
    std::free(request);
    return 0;
}
