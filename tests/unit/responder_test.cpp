// The response choice and the response head.
#include "embedded_assets.h"
#include "responder.h"

#include <gtest/gtest.h>

#include <string>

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

} // namespace
