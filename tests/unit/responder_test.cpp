// The response choice, the response head, when a connection may close at once, the
// send bounds, the drain after a response and the close after it on a real loopback
// connection.
#include "embedded_assets.h"
#include "responder.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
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
    EXPECT_EQ(page.bytes, INDEX_HTML_RESPONSE);
    EXPECT_EQ(page.length, sizeof INDEX_HTML_RESPONSE);
    EXPECT_EQ(page.body, INDEX_HTML);
    EXPECT_EQ(page.body_length, sizeof INDEX_HTML);

    const response_row& capture = choose_response("GET /screenshot.png HTTP/1.1");
    EXPECT_EQ(capture.bytes, SCREENSHOT_PNG_RESPONSE);
    EXPECT_EQ(capture.length, sizeof SCREENSHOT_PNG_RESPONSE);
    EXPECT_EQ(capture.body, SCREENSHOT_PNG);
    EXPECT_EQ(capture.body_length, sizeof SCREENSHOT_PNG);
}

// Each response is its head and, right behind it in the same range, the document.
TEST(ResponseHead, FixedFieldsInOrderThenTheDocument) {
    struct {
        const char* request;
        std::string head;
        const unsigned char* document;
    } cases[] = {
        {"GET / HTTP/1.1",
         "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
             std::to_string(sizeof INDEX_HTML) + "\r\nConnection: close\r\n\r\n",
         INDEX_HTML},
        {"GET /screenshot.png HTTP/1.1",
         "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: " +
             std::to_string(sizeof SCREENSHOT_PNG) + "\r\nConnection: close\r\n\r\n",
         SCREENSHOT_PNG},
    };
    for (const auto& c : cases) {
        const response_row& row = choose_response(c.request);
        ASSERT_EQ(row.length, c.head.size() + row.body_length) << c.request;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(row.bytes), c.head.size()), c.head);
        EXPECT_EQ(row.bytes + c.head.size(), row.body) << c.request;
        EXPECT_EQ(row.body, c.document) << c.request;
    }
}

TEST(ResponseChoice, AnswerStoresTheNulAndNamesNothingWhenNothingCame) {
    char request[] = "GET /screenshot.png HTTP/1.1\r\n\r\nxyz";
    int length = static_cast<int>(sizeof request) - 4;
    EXPECT_EQ(answer_request(request, length), &choose_response("screenshot.png"));
    EXPECT_EQ(request[length], '\0');
    char nothing[1] = {'x'};
    EXPECT_EQ(answer_request(nothing, 0), nullptr);
    EXPECT_EQ(answer_request(nothing, -1), nullptr);
    EXPECT_EQ(nothing[0], 'x');
}

TEST(CloseAtOnce, OnlyAGetOrHeadWithoutABodyWhoseHeaderBlockEndsTheFirstRead) {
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
        // A head that announces a body: its bytes may still come and meet a closed socket.
        {"GET / HTTP/1.1\r\nContent-Length: 4\r\n\r\n", false},
        {"GET / HTTP/1.1\r\ncontent-length:4\r\nHost: x\r\n\r\n", false},
        {"HEAD / HTTP/1.1\r\nCONTENT-LENGTH: 10\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nContent-Length: 01\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nContent-Length: 0\r\nContent-Length: 5\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nContent-Length: \r\n\r\n", false}, // unreadable: assume a body
        {"GET / HTTP/1.1\r\nContent-Length: 0x\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", false},
        {"GET / HTTP/1.1\r\ntransfer-encoding: identity\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nTRANSFER-ENCODING: chunked\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nContent-Length:10\r\n\r\n", false}, // a 0 that is not the first digit
        {"GET / HTTP/1.1\r\ncontent-length:4\r\n\r\n", false},  // the shortest such field, last
        // Declared empty, or no field of either name: nothing follows.
        {"GET / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nContent-Length:000 \r\nHost: x\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nX-Content-Length: 4\r\nContent-Lengths: 4\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nContent-Lengtx: 4\r\nTransfer-Encodinx: chunked\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nXontent-Length: 4\r\nXransfer-Encoding: chunked\r\n\r\n", true},
        {"GET /Content-Length:4 HTTP/1.1\r\nX: Transfer-Encoding: chunked\r\n\r\n", true},
        {"PUT / HTTP/1.1\r\n\r\n", false},
        {"get / HTTP/1.1\r\n\r\n", false},
        {"GETX / HTTP/1.1\r\n\r\n", false},
        {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", false}, // header block not ended
        {"GET / HTTP/1.1\r\n\r\nx", false},               // bytes after it
        {get + get, false},                               // a second request
        {"GET / HTTP/1.1\n\n", false},
        // A bare LF ends no line: after a field of one letter, in the request line, in a field.
        {"GET / HTTP/1.1\r\nX\nHost: x\r\n\r\n", true},
        {"GET /\ncontent-length: 4 HTTP/1.1\r\n\r\n", true},
        {"GET / HTTP/1.1\r\nX: 1\ncontent-length: 4\r\n\r\n", true},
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

long long milliseconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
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

// After a failed accept the loop waits before the next, so that a lasting failure (no
// descriptor left) does not spin: the 50 ms the security guide gives, whole, and not
// many times that (a wait ten times as long would hold up the next client for nothing).
TEST(ConnectionBounds, TheWaitAfterAFailedAcceptLastsTheRetryInterval) {
    constexpr int documented_ms = 50;
    auto started = std::chrono::steady_clock::now();
    pause_ms(accept_retry_ms);
    long long waited = milliseconds_since(started);
    EXPECT_GE(waited, documented_ms);
    EXPECT_LT(waited, 8 * documented_ms);
}

TEST(ConnectionBounds, AReceiveWithNothingMoreToComeEndsAtTheBound) {
    loopback_pair pair(200);
    char buffer[16];
    EXPECT_EQ(net_receive(pair.server, buffer, sizeof buffer), 1);
    EXPECT_FALSE(net_input_waiting(pair.server));
    EXPECT_LT(net_receive(pair.server, buffer, sizeof buffer), 0); // nothing, then the bound
    ASSERT_EQ(::send(pair.client, "ET", 2, 0), 2);
    EXPECT_EQ(net_receive(pair.server, buffer, sizeof buffer), 2); // the connection still works
}

// Where the sends take the bytes from: memory (the state the process starts in), or the
// executable's own file, once net_send_from_own_file has been given the two responses.
// The choice holds for the rest of the process, as it does for the player: ctest runs
// each test in a process of its own. Where one process runs them all (unit_tests run by
// hand), a test of the memory after one of the own file is skipped and says why; false
// then, and the test returns.
enum class source { memory, own_file };

bool send_from(source from) {
    static bool own_file_chosen = false;
    if (from == source::memory && own_file_chosen) {
        [] {
            GTEST_SKIP() << "an earlier test in this process sent from the own file; run "
                            "this test alone (ctest does, or --gtest_filter)";
        }();
        return false;
    }
    if (from == source::own_file) {
        const constant_range responses[] = {
            {INDEX_HTML_RESPONSE, sizeof INDEX_HTML_RESPONSE},
            {SCREENSHOT_PNG_RESPONSE, sizeof SCREENSHOT_PNG_RESPONSE}};
        net_send_from_own_file(responses, 2);
        own_file_chosen = true;
    }
    return true;
}

// Bytes this process has read from files so far, not counting this reading's own. A
// send from the file counts what it sends; a send from memory, a receive and a send on
// a socket count nothing.
long long bytes_read_from_files() {
    static long long own_reading = 0; // what the last call read, counted in this call's figure
    char text[1024];
    int fd = ::open("/proc/self/io", O_RDONLY);
    ssize_t length = fd >= 0 ? ::read(fd, text, sizeof text - 1) : -1;
    if (fd >= 0) {
        ::close(fd);
    }
    long long bytes = -1;
    if (length > 0) {
        text[length] = '\0';
        bytes = std::sscanf(text, "rchar: %lld", &bytes) == 1 ? bytes - own_reading : -1;
        own_reading += length;
    }
    EXPECT_GE(bytes, 0) << "/proc/self/io unreadable";
    return bytes;
}

// Descriptors of this process whose link begins with start ("pipe:", a path).
int descriptors_linking_to(const char* start) {
    int count = 0;
    DIR* folder = ::opendir("/proc/self/fd");
    EXPECT_NE(folder, nullptr);
    if (!folder) {
        return -1;
    }
    char link[4096];
    char path[sizeof "/proc/self/fd/" + sizeof(dirent::d_name)];
    for (dirent* entry; (entry = ::readdir(folder)) != nullptr;) {
        std::snprintf(path, sizeof path, "/proc/self/fd/%s", entry->d_name);
        ssize_t length = ::readlink(path, link, sizeof link - 1);
        link[length > 0 ? length : 0] = '\0';
        count += length > 0 && std::strncmp(link, start, std::strlen(start)) == 0 ? 1 : 0;
    }
    ::closedir(folder);
    return count;
}

int pipe_ends_held() {
    return descriptors_linking_to("pipe:");
}

// Descriptors open on this program's own file.
int own_file_descriptors() {
    static char program[4096];
    ssize_t length = ::readlink("/proc/self/exe", program, sizeof program - 1);
    EXPECT_GT(length, 0);
    program[length > 0 ? length : 0] = '\0';
    return descriptors_linking_to(program);
}

void expect_the_send_bound(source from) {
    if (!send_from(from)) {
        return;
    }
    loopback_pair pair(200, 4096);
    int small = 4096;
    ::setsockopt(static_cast<int>(pair.server), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    // Far more than both buffers hold: the sends block, then the bound ends them.
    EXPECT_FALSE(send_all(pair.server, SCREENSHOT_PNG, sizeof SCREENSHOT_PNG));
    char request[] = "GET /screenshot.png";
    const response_row* capture = answer_request(request, 19);
    ASSERT_NE(capture, nullptr);
    EXPECT_FALSE(send_response(pair.server, *capture));
    if (from == source::own_file) {
        // A send that failed at the bound is the peer's doing: the file still serves.
        EXPECT_EQ(own_file_descriptors(), 1) << "the own file was given up";
    }
}

TEST(ConnectionBounds, ASendFromMemoryToAPeerThatStopsReadingFailsAtTheBound) {
    expect_the_send_bound(source::memory);
}

TEST(ConnectionBounds, ASendFromTheOwnFileToAPeerThatStopsReadingFailsAtTheBound) {
    expect_the_send_bound(source::own_file);
}

// The send bound as the security guide gives it, not the constant: a peer that stops
// reading is let go once a send has waited 5 s without progress. A sendfile or splice
// that has moved some bytes waits a bound more before it returns them, and the bytes
// the peer's buffer still took each start a wait of their own, so with buffers too small
// for the capture a stalled peer holds the loop for three or four bounds (15 to 20 s
// here): at least one, and fewer than five.
void expect_the_documented_send_bound(source from) {
    if (!send_from(from)) {
        return;
    }
    constexpr long long documented_ms = 5000;
    loopback_pair pair(send_timeout_ms, 4096);
    int small = 4096;
    ::setsockopt(static_cast<int>(pair.server), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(send_all(pair.server, SCREENSHOT_PNG, sizeof SCREENSHOT_PNG));
    long long elapsed = milliseconds_since(started);
    EXPECT_GE(elapsed, documented_ms);
    EXPECT_LT(elapsed, 5 * documented_ms);
}

TEST(ConnectionBounds, ASendFromMemoryToAPeerThatStopsReadingFailsAfterTheDocumentedBound) {
    expect_the_documented_send_bound(source::memory);
}

TEST(ConnectionBounds, ASendFromTheOwnFileToAPeerThatStopsReadingFailsAfterTheDocumentedBound) {
    expect_the_documented_send_bound(source::own_file);
}

// The plain send, the last way left where the system takes no bytes from a pipe or a
// file: the first sends take what the buffers hold, and the one after them fails at the
// bound, with nothing sent, instead of being tried again. An alarm ends the test process
// should a send be retried for ever.
TEST(ConnectionBounds, APlainSendToAPeerThatStopsReadingFailsAtTheBound) {
    loopback_pair pair(200, 4096);
    int small = 4096;
    ::setsockopt(static_cast<int>(pair.server), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::alarm(20);
    int sent = 0;
    for (int sends = 0; sends < 1000 && sent >= 0; ++sends) {
        sent = net_send(pair.server, SCREENSHOT_PNG, sizeof SCREENSHOT_PNG);
    }
    ::alarm(0);
    EXPECT_LT(sent, 0);
}

// Sends count bytes over a fresh connection while a thread of the client's reads them;
// what the client received. read_from_files, when given, is what the process read from
// files meanwhile.
std::string deliver(const unsigned char* bytes, std::uint32_t count,
                    long long* read_from_files = nullptr) {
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
    long long before = bytes_read_from_files();
    EXPECT_TRUE(send_all(pair.server, bytes, count));
    if (read_from_files) {
        *read_from_files = bytes_read_from_files() - before;
    }
    net_close(pair.server);
    pair.server = no_socket;
    reader.join();
    return received;
}

// A connection sends only full segments until its end is shut, so that a response's
// last bytes leave with the FIN, not in a segment of their own before it: right after a
// send of less than a segment, all of it is still unsent, and it arrives once the end is
// shut. The system sends a held segment by itself after some 200 ms, so a look at the
// queue that came later than that shows nothing and is skipped.
void expect_a_partial_segment_held_for_the_fin(source from) {
    if (!send_from(from)) {
        return;
    }
    loopback_pair pair(5000);
    char request_byte;
    ASSERT_EQ(net_receive(pair.server, &request_byte, 1), 1);
    const response_row& page = choose_response("GET /");
    constexpr std::uint32_t count = 1000; // a loopback segment holds many times that
    auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(send_all(pair.server, page.bytes, count));
    int unsent = -1;
    ASSERT_EQ(::ioctl(static_cast<int>(pair.server), SIOCOUTQNSD, &unsent), 0);
    if (milliseconds_since(started) > 100) {
        GTEST_SKIP() << "the queue was seen too late to tell a held segment from a sent one";
    }
    EXPECT_EQ(unsent, static_cast<int>(count)) << "the partial segment went out before the FIN";
    net_shutdown_send(pair.server);
    std::string received;
    static char buffer[4096];
    ssize_t got;
    while ((got = ::recv(pair.client, buffer, sizeof buffer, 0)) > 0) {
        received.append(buffer, static_cast<std::size_t>(got));
    }
    EXPECT_TRUE(received == std::string(reinterpret_cast<const char*>(page.bytes), count));
}

TEST(Segments, APartialSegmentFromMemoryWaitsForTheFin) {
    expect_a_partial_segment_held_for_the_fin(source::memory);
}

TEST(Segments, APartialSegmentFromTheOwnFileWaitsForTheFin) {
    expect_a_partial_segment_held_for_the_fin(source::own_file);
}

// Every response arrives whole and in order, from wherever the sends take it: both
// responses at their first send and again, a part that starts and ends inside pages,
// and a body alone. From the own file, every send after a range's first (which also
// compares the file with the memory) reads exactly the bytes it sends from the file;
// from memory, none.
void expect_whole_responses(source from) {
    if (!send_from(from)) {
        return;
    }
    int pipe_ends_before = pipe_ends_held();
    const response_row& page = choose_response("GET /");
    const response_row& capture = choose_response("GET /screenshot.png");
    struct part {
        const unsigned char* bytes;
        std::uint32_t count;
    } parts[] = {
        {page.bytes, page.length},
        {capture.bytes, capture.length},
        {page.bytes, page.length},
        {capture.bytes, capture.length},
        {page.bytes + 1, 30000},
        {page.bytes + 7, 1},
        {capture.bytes + 3, capture.length - 3},
        {capture.body, capture.body_length},
    };
    for (std::size_t i = 0; i < sizeof parts / sizeof *parts; ++i) {
        std::string expected(reinterpret_cast<const char*>(parts[i].bytes), parts[i].count);
        long long read = -1;
        std::string received = deliver(parts[i].bytes, parts[i].count, &read);
        EXPECT_EQ(received.size(), expected.size()) << "part " << i;
        EXPECT_TRUE(received == expected) << "part " << i << ": the bytes differ";
        if (from == source::memory) {
            EXPECT_EQ(read, 0) << "part " << i;
        } else if (i >= 2) {
            EXPECT_EQ(read, parts[i].count) << "part " << i;
        }
    }
    // From memory every part is spliced, the one-byte part too, through the one pipe,
    // which stays open; from the file none is.
    EXPECT_EQ(pipe_ends_held() - pipe_ends_before, from == source::memory ? 2 : 0);
}

TEST(ConnectionBounds, SendsFromMemoryDeliverWholeResponses) {
    expect_whole_responses(source::memory);
}

TEST(ConnectionBounds, SendsFromTheOwnFileDeliverWholeResponses) {
    expect_whole_responses(source::own_file);
}

// Data that the file holds, changed in memory after the start, and data the file does
// not hold at all: ranges the own file cannot serve.
unsigned char changed_since_start[16384] = {1};
unsigned char not_in_the_file[16384];

// A range that is not in the file, or whose bytes there differ from the memory, turns
// every send to memory for good, the ranges that would match included; what is sent
// stays exactly the memory's bytes.
void expect_everything_from_memory_with(const unsigned char* unservable) {
    const constant_range ranges[] = {{INDEX_HTML_RESPONSE, sizeof INDEX_HTML_RESPONSE},
                                     {unservable, sizeof changed_since_start}};
    int own_file_before = own_file_descriptors();
    net_send_from_own_file(ranges, 2);
    EXPECT_TRUE(deliver(unservable, sizeof changed_since_start) ==
                std::string(reinterpret_cast<const char*>(unservable), sizeof changed_since_start));
    long long read = -1;
    EXPECT_TRUE(deliver(INDEX_HTML_RESPONSE, sizeof INDEX_HTML_RESPONSE, &read) ==
                std::string(reinterpret_cast<const char*>(INDEX_HTML_RESPONSE),
                            sizeof INDEX_HTML_RESPONSE));
    EXPECT_EQ(read, 0);
    EXPECT_EQ(own_file_descriptors(), own_file_before) << "the file that cannot serve is closed";
}

TEST(OwnFile, ARangeChangedSinceTheStartSendsEverythingFromMemory) {
    changed_since_start[9000] = 7;
    expect_everything_from_memory_with(changed_since_start);
}

// The comparison covers every byte of a range, its first too.
TEST(OwnFile, ARangeChangedInItsFirstByteSendsEverythingFromMemory) {
    changed_since_start[0] = 2;
    expect_everything_from_memory_with(changed_since_start);
}

TEST(OwnFile, ARangeNotInTheFileSendsEverythingFromMemory) {
    expect_everything_from_memory_with(not_in_the_file);
}

// ---- After the response -----------------------------------------------------------

// What the peer does once the server has sent its response: sends bytes in a loop
// until a send fails (the server has closed) or ten seconds have passed, each of size
// bytes, with pause_ms between them.
struct sending_peer {
    std::size_t size;
    int pause_ms;
};

void keep_sending(int client, sending_peer peer) {
    static const char bytes[64 * 1024] = {};
    auto start = std::chrono::steady_clock::now();
    while (milliseconds_since(start) < 10000 &&
           ::send(client, bytes, peer.size, MSG_NOSIGNAL) > 0) {
        if (peer.pause_ms > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(peer.pause_ms));
        }
    }
}

// A peer that floods, one that sends a byte now and then and never closes, and one that
// sends nothing more and keeps its end open: the drain lets each go within its own
// bounds, whatever longer receive bound the connection had before (here three times
// the drain's). Without the byte limit a flood is read until the deadline, far more
// than the limit; without the deadline a trickle holds the drain for its ten seconds;
// without the drain's own receive bound a silent peer holds it for the connection's.
// The drain's bound for any peer is its deadline plus one receive bound; the trickle
// and the silence end after about one, which leaves another for a slow machine.
TEST(Drain, EachKindOfPeerIsLetGoWithinTheDrainsBounds) {
    struct {
        const char* label;
        bool sends;
        sending_peer peer;
    } cases[] = {
        {"a flood", true, {64 * 1024, 0}},
        {"a byte every 50 ms", true, {1, 50}},
        {"nothing", false, {0, 0}},
    };
    for (const auto& c : cases) {
        loopback_pair pair(3 * drain_timeout_ms);
        std::thread peer;
        if (c.sends) {
            peer = std::thread(keep_sending, pair.client, c.peer);
        }
        static char scratch[request_capacity];
        auto start = std::chrono::steady_clock::now();
        std::uint32_t drained = finish_connection(pair.server, scratch, sizeof scratch);
        long long elapsed = milliseconds_since(start);
        pair.server = no_socket;
        if (peer.joinable()) {
            peer.join();
        }
        EXPECT_LT(elapsed, 2 * drain_timeout_ms) << c.label;
        EXPECT_LE(drained, drain_byte_limit + sizeof scratch) << c.label;
        if (c.peer.pause_ms == 0 && c.sends) {
            EXPECT_GE(drained, drain_byte_limit) << c.label << ": read away up to the limit";
        }
    }
}

// The byte limit ends the drain the moment it is reached, and not a byte before: a peer
// that has sent exactly that much (its first byte included) and keeps its end open is
// let go at once, one that has sent a byte less is read from until the drain's time
// bound. Its bytes arrive while the drain reads; what counts is how long the drain goes
// on after the last of them was sent. The limit is the one the security guide gives,
// not the constant: a change of its value is a change of what the player does.
TEST(Drain, TheByteLimitEndsTheDrainWhenReachedAndNotBefore) {
    constexpr std::uint32_t documented_limit = 256 * 1024;
    struct {
        const char* label;
        std::uint32_t bytes;
        bool let_go_at_once;
    } cases[] = {
        {"exactly the limit", documented_limit, true},
        {"a byte less", documented_limit - 1, false},
    };
    for (const auto& c : cases) {
        loopback_pair pair(3 * drain_timeout_ms);
        std::chrono::steady_clock::time_point all_sent;
        std::thread peer([&] {
            static const char bytes[64 * 1024] = {};
            std::size_t left = c.bytes - 1; // the pair's first byte is unread
            while (left > 0) {
                ssize_t sent = ::send(pair.client, bytes, left < sizeof bytes ? left : sizeof bytes,
                                      MSG_NOSIGNAL);
                ASSERT_GT(sent, 0);
                left -= static_cast<std::size_t>(sent);
            }
            all_sent = std::chrono::steady_clock::now();
        });
        static char scratch[request_capacity];
        std::uint32_t drained = finish_connection(pair.server, scratch, sizeof scratch);
        auto ended = std::chrono::steady_clock::now();
        pair.server = no_socket;
        peer.join();
        long long after_last_byte =
            std::chrono::duration_cast<std::chrono::milliseconds>(ended - all_sent).count();
        EXPECT_EQ(drained, c.bytes) << c.label;
        if (c.let_go_at_once) {
            EXPECT_LT(after_last_byte, drain_timeout_ms / 2) << c.label;
        } else {
            EXPECT_GE(after_last_byte, drain_timeout_ms / 2) << c.label;
        }
    }
}

// True when the descriptor is no longer open in this process.
bool is_closed(socket_handle handle) {
    return ::fcntl(static_cast<int>(handle), F_GETFD) < 0 && errno == EBADF;
}

// The drain sends its FIN first, so a peer that waits for the end of the response before
// it closes gets it at once: what that peer sends after the FIN is what the drain reads
// away, to the byte, and then the socket is closed.
TEST(Drain, APeerThatClosesAfterTheFinIsReadToItsEndAndClosed) {
    const std::size_t sizes[] = {1, 3000};
    for (std::size_t size : sizes) {
        loopback_pair pair(3 * drain_timeout_ms);
        std::thread peer([&] {
            char byte;
            ssize_t got = ::recv(pair.client, &byte, 1, 0);
            EXPECT_EQ(got, 0) << "the FIN, before anything else";
            const std::string after(size, 'y');
            EXPECT_EQ(::send(pair.client, after.data(), after.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(after.size()));
            ::shutdown(pair.client, SHUT_WR);
        });
        static char scratch[request_capacity];
        // The pair's first byte is still unread: the drain reads it away as well.
        std::uint32_t drained = finish_connection(pair.server, scratch, sizeof scratch);
        peer.join();
        EXPECT_EQ(drained, size + 1) << size << " bytes after the FIN";
        EXPECT_TRUE(is_closed(pair.server)) << size << " bytes after the FIN";
        pair.server = no_socket;
    }
}

// However the answer ends (nothing came, the send failed, the response went out whole),
// the connection's socket is closed when answer_connection returns.
TEST(AnswerConnection, EveryWayOutClosesTheSocket) {
    for (int received : {0, -1}) {
        loopback_pair pair(200);
        char request[request_capacity + 1] = {};
        answer_connection(pair.server, request, received);
        EXPECT_TRUE(is_closed(pair.server)) << received << " bytes received";
        pair.server = no_socket;
    }
    {
        // A peer that reads nothing: the capture's send fails at the send bound.
        loopback_pair pair(200, 4096);
        int small = 4096;
        ::setsockopt(static_cast<int>(pair.server), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        char request[request_capacity + 1] = "GET /screenshot.png HTTP/1.1\r\n\r\n";
        answer_connection(pair.server, request, static_cast<int>(std::strlen(request)));
        EXPECT_TRUE(is_closed(pair.server)) << "after a failed send";
        pair.server = no_socket;
    }
    {
        // A complete request with nothing behind it: the response, then the close at once.
        loopback_pair pair(5000);
        char first;
        ASSERT_EQ(net_receive(pair.server, &first, 1), 1);
        timeval bound{5, 0}; // a socket left open ends the reader here, not the test run
        ::setsockopt(pair.client, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
        std::string got;
        std::thread reader([&] {
            static char buffer[1 << 16];
            ssize_t count;
            while ((count = ::recv(pair.client, buffer, sizeof buffer, 0)) > 0) {
                got.append(buffer, static_cast<std::size_t>(count));
            }
        });
        char request[request_capacity + 1] = "GET / HTTP/1.1\r\n\r\n";
        answer_connection(pair.server, request, static_cast<int>(std::strlen(request)));
        EXPECT_TRUE(is_closed(pair.server)) << "after a whole response";
        pair.server = no_socket;
        reader.join();
        EXPECT_EQ(got.size(), choose_response("GET /").length);
    }
}

// Bytes that arrive right behind a request that is complete in the first read: one
// more byte, a second request, a body no header announced. The response must not be
// cut by a close that resets the connection with them unread: the client gets the
// whole capture and then the FIN. Small buffers on both ends keep the end of the
// capture in the server's buffer when the last send returns, so that a reset would
// always take it.
TEST(AnswerConnection, BytesBehindACompleteRequestGetTheWholeCaptureAndAFin) {
    const std::string request = "GET /screenshot.png HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const std::string behind[] = {"x", request, "abcd"};
    const response_row& capture = choose_response("screenshot.png");
    const std::string expected(reinterpret_cast<const char*>(capture.bytes), capture.length);
    for (const std::string& more : behind) {
        loopback_pair pair(5000, 4096);
        int small = 4096;
        ::setsockopt(static_cast<int>(pair.server), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        // The first read holds the request whole and nothing more (the pair sent its "G").
        ASSERT_EQ(::send(pair.client, request.data() + 1, request.size() - 1, 0),
                  static_cast<ssize_t>(request.size() - 1));
        static char first_read[request_capacity + 1];
        int received = 0;
        while (received < static_cast<int>(request.size())) {
            int got = net_receive(pair.server, first_read + received,
                                  static_cast<int>(request.size()) - received);
            ASSERT_GT(got, 0);
            received += got;
        }
        ASSERT_TRUE(request_complete_in_first_read(first_read, received));
        ASSERT_EQ(::send(pair.client, more.data(), more.size(), 0),
                  static_cast<ssize_t>(more.size()));
        for (int i = 0; i < 500 && !net_input_waiting(pair.server); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(net_input_waiting(pair.server)) << "the bytes behind the request arrived";

        std::string got;
        ssize_t last = 0;
        std::thread reader([&] {
            static char buffer[1 << 16];
            while ((last = ::recv(pair.client, buffer, sizeof buffer, 0)) > 0) {
                got.append(buffer, static_cast<std::size_t>(last));
            }
            ::shutdown(pair.client, SHUT_WR); // the close the drain waits for
        });
        answer_connection(pair.server, first_read, received);
        pair.server = no_socket;
        reader.join();
        EXPECT_EQ(last, 0) << more.size() << " bytes behind: the end is a FIN, not an error";
        EXPECT_EQ(got.size(), expected.size()) << more.size() << " bytes behind";
        EXPECT_TRUE(got == expected) << more.size() << " bytes behind: the bytes differ";
    }
}

} // namespace
