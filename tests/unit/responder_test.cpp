// The response choice, the response head, when a connection may close at once, and
// the send bounds on a real loopback connection.
#include "embedded_assets.h"
#include "responder.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

TEST(ResponseChoice, CaptureOnlyWhenTheExactTextStandsBeforeAnyNul) {
    struct {
        std::string request;
        bool capture;
    } cases[] = {
        {"GET /screenshot.png HTTP/1.1\r\n\r\n", true},
        {"GET /?theme=screenshot.png HTTP/1.1\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nReferer: http://127.0.0.1:9090/screenshot.png\r\n\r\n", true},
        {"screenshot.png", true},
        {"xscreenshot.pngx", true},
        {"GET / HTTP/1.1\r\n\r\n", false},
        {"GET /SCREENSHOT.PNG HTTP/1.1\r\n\r\n", false},
        {"GET /screenshot%2Epng HTTP/1.1\r\n\r\n", false},
        {"GET /screenshot.pn HTTP/1.1\r\n\r\n", false},
        {"GET /screenshot png HTTP/1.1\r\n\r\n", false},
        {"", false},
        {std::string("GET /\0screenshot.png", 20), false},
    };
    for (const auto& c : cases) {
        const response_row& row = choose_response(c.request.c_str());
        EXPECT_EQ(row.body == SCREENSHOT_PNG, c.capture) << c.request;
    }
}

TEST(ResponseChoice, RowsCarryTheEmbeddedDocumentsAndTheirFullLengths) {
    const response_row& page = choose_response("GET / HTTP/1.1");
    EXPECT_STREQ(page.media_type, "text/html; charset=utf-8");
    EXPECT_EQ(page.body, INDEX_HTML);
    EXPECT_EQ(page.body_length, sizeof INDEX_HTML);

    const response_row& capture = choose_response("GET /screenshot.png HTTP/1.1");
    EXPECT_STREQ(capture.media_type, "image/png");
    EXPECT_EQ(capture.body, SCREENSHOT_PNG);
    EXPECT_EQ(capture.body_length, sizeof SCREENSHOT_PNG);
}

TEST(ResponseHead, FixedFieldsInOrder) {
    char head[256];
    response_row row = {"image/png", nullptr, 1925169};
    std::uint32_t length = format_response_head(head, sizeof head, row);
    std::string expected = "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\n"
                           "Content-Length: 1925169\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(std::string(head, length), expected);
    EXPECT_EQ(length, 88u);

    response_row longest = {"text/html; charset=utf-8", nullptr, 4294967295u};
    length = format_response_head(head, sizeof head, longest);
    EXPECT_EQ(length, 106u);
    EXPECT_EQ(std::string(head, length).substr(57), "Content-Length: 4294967295\r\n"
                                                    "Connection: close\r\n\r\n");
}

// The sends may leave the head's bytes to the system after they return, so each row's
// head is formatted once and named again, unchanged, for every later request.
TEST(ResponseHead, EachRowsHeadIsFormattedOnceAndStaysPut) {
    for (const char* text : {"GET / HTTP/1.1\r\n\r\n", "GET /screenshot.png HTTP/1.1\r\n\r\n"}) {
        char request[64];
        int length = std::snprintf(request, sizeof request, "%s", text);
        const char* first;
        std::uint32_t first_length;
        const response_row* row = answer_request(request, length, first, first_length);
        ASSERT_NE(row, nullptr);
        char expected[256];
        std::uint32_t expected_length = format_response_head(expected, sizeof expected, *row);
        EXPECT_EQ(std::string(first, first_length), std::string(expected, expected_length));
        const char* again;
        std::uint32_t again_length;
        EXPECT_EQ(answer_request(request, length, again, again_length), row);
        EXPECT_EQ(again, first) << text;
        EXPECT_EQ(again_length, first_length) << text;
    }
    const char* head;
    std::uint32_t head_length = 99;
    char nothing[1];
    EXPECT_EQ(answer_request(nothing, 0, head, head_length), nullptr);
    EXPECT_EQ(head_length, 0u);
}

TEST(CloseAtOnce, OnlyAGetOrHeadWhoseHeaderBlockEndsTheFirstRead) {
    const std::string get = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::string filler(request_capacity, 'x');
    struct {
        std::string first_read;
        bool at_once;
    } cases[] = {
        {get, true},
        {"HEAD /screenshot.png HTTP/1.1\r\n\r\n", true},
        {"GET / HTTP/1.0\r\n\r\n", true},
        {std::string("GET /\0 HTTP/1.1\r\n\r\n", 19), true}, // a NUL hides nothing here
        {"POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", false},
        {"PUT / HTTP/1.1\r\n\r\n", false},
        {"get / HTTP/1.1\r\n\r\n", false},
        {"GETX / HTTP/1.1\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", false}, // header block not ended
        {"GET / HTTP/1.1\r\n\r\nx", false},               // bytes after it
        {get + get, false},                               // a second request
        {"GET / HTTP/1.1\n\n", false},
        {"GET ", false},
        {"\r\n\r\n", false},
        {"", false},
        {"GET /" + filler.substr(0, request_capacity - 9) + "\r\n\r\n", false}, // filled the read
        {"GET /" + filler.substr(0, request_capacity - 10) + "\r\n\r\n", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(request_complete_in_first_read(c.first_read.data(),
                                                 static_cast<int>(c.first_read.size())),
                  c.at_once)
            << c.first_read.size() << " bytes: " << c.first_read.substr(0, 40);
    }
}

// A loopback connection: a client socket and the server's end of it, accepted from a
// listener that was given the timeouts the way serve_forever gives them.
struct loopback_pair {
    socket_handle listener = no_socket;
    socket_handle server = no_socket;
    int client = -1;

    explicit loopback_pair(int timeout_ms, int client_receive_buffer = 0) {
        listener = net_open_tcp();
        EXPECT_EQ(net_bind_loopback(listener, 0), 0);
        EXPECT_EQ(net_listen(listener, 8), 0);
        bool inherited = net_set_inherited_timeouts(listener, timeout_ms, timeout_ms);
        client = ::socket(AF_INET, SOCK_STREAM, 0);
        if (client_receive_buffer > 0) {
            ::setsockopt(client, SOL_SOCKET, SO_RCVBUF, &client_receive_buffer,
                         sizeof client_receive_buffer);
        }
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(net_local_port(listener)));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        // The listener hands over a connection once its first bytes are in.
        EXPECT_EQ(::send(client, "G", 1, 0), 1);
        server = net_accept(listener);
        EXPECT_NE(server, no_socket);
        if (!inherited) {
            net_set_timeouts(server, timeout_ms, timeout_ms);
        }
    }
    ~loopback_pair() {
        ::close(client);
        if (server != no_socket) {
            net_close(server);
        }
        net_close(listener);
    }
};

TEST(ConnectionBounds, AReceiveWithNothingMoreToComeEndsAtTheBound) {
    loopback_pair pair(200);
    char buffer[16];
    EXPECT_EQ(net_receive(pair.server, buffer, sizeof buffer), 1);
    EXPECT_FALSE(net_input_waiting(pair.server));
    EXPECT_LT(net_receive(pair.server, buffer, sizeof buffer), 0); // nothing, then the bound
    ASSERT_EQ(::send(pair.client, "ET", 2, 0), 2);
    EXPECT_EQ(net_receive(pair.server, buffer, sizeof buffer), 2); // the connection still works
}

TEST(ConnectionBounds, ASendToAPeerThatStopsReadingFailsAtTheBound) {
    loopback_pair pair(200, 4096);
    int small = 4096;
    ::setsockopt(static_cast<int>(pair.server), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    // Far more than both buffers hold: the sends block, then the bound ends them.
    EXPECT_FALSE(send_all(pair.server, SCREENSHOT_PNG, sizeof SCREENSHOT_PNG));
    char request[] = "GET /screenshot.png";
    const char* head;
    std::uint32_t head_length;
    const response_row* capture = answer_request(request, 19, head, head_length);
    ASSERT_NE(capture, nullptr);
    EXPECT_FALSE(send_response(pair.server, head, head_length, *capture));
}

// Sends one response over a fresh connection while a thread of the client's reads it;
// what the client received.
std::string deliver(const char* head, std::uint32_t head_length, const response_row& row) {
    loopback_pair pair(5000);
    char request_byte;
    EXPECT_EQ(net_receive(pair.server, &request_byte, 1), 1); // nothing left unread
    std::string received;
    std::thread reader([&] {
        static char buffer[1 << 16];
        ssize_t count;
        while ((count = ::recv(pair.client, buffer, sizeof buffer, 0)) > 0) {
            received.append(buffer, static_cast<std::size_t>(count));
        }
    });
    EXPECT_TRUE(send_response(pair.server, head, head_length, row));
    net_close(pair.server);
    pair.server = no_socket;
    reader.join();
    return received;
}

// Every response arrives whole and in order after its head, whichever send it takes:
// both rows at their first send and again, a body that starts inside a page, and a
// body with no head in front of it.
TEST(ConnectionBounds, SendResponseDeliversHeadAndBodyInOrder) {
    struct response {
        const char* head;
        std::uint32_t head_length;
        response_row row;
    };
    std::vector<response> responses;
    for (const char* request : {"GET / HTTP/1.1", "GET /screenshot.png HTTP/1.1"}) {
        char first_read[64];
        int length = std::snprintf(first_read, sizeof first_read, "%s", request);
        response r{};
        r.row = *answer_request(first_read, length, r.head, r.head_length);
        responses.push_back(r);
    }
    responses.push_back(responses[0]);
    responses.push_back(responses[1]);
    static const char bare_head[] = "HTTP/1.1 200 OK\r\n\r\n";
    responses.push_back({bare_head, sizeof bare_head - 1, {"", INDEX_HTML + 1, 30000}});
    responses.push_back({bare_head, 0, {"", SCREENSHOT_PNG + 3, sizeof SCREENSHOT_PNG - 3}});
    for (std::size_t i = 0; i < responses.size(); ++i) {
        const response& r = responses[i];
        std::string expected =
            std::string(r.head, r.head_length) +
            std::string(reinterpret_cast<const char*>(r.row.body), r.row.body_length);
        std::string received = deliver(r.head, r.head_length, r.row);
        EXPECT_EQ(received.size(), expected.size()) << "response " << i;
        EXPECT_TRUE(received == expected) << "response " << i << ": the bytes differ";
    }
}

} // namespace
