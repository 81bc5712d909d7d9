// The bounds the serving loop puts on its sockets, read back from the sockets themselves:
// the listener's while it serves (Linux gives them to every connection it accepts), and
// a connection's while it is served and then while it is drained. The kernel keeps
// timeouts in clock ticks and the deferred accept in retransmissions, so each value is
// held to what this kernel makes of the documented bound on a socket of the test's own:
// a bound 1 ms longer reads back a tick longer at any tick rate.
#include "responder.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// The bounds that the security guide documents, and the 2 s for which the listener
// holds back a connection whose request has not come.
constexpr int documented_receive_ms = 2000;
constexpr int documented_send_ms = 5000;
constexpr int documented_drain_ms = 1000;
constexpr int documented_defer_seconds = 2;

#ifndef SYS_pidfd_open
#define SYS_pidfd_open 434
#endif
#ifndef SYS_pidfd_getfd
#define SYS_pidfd_getfd 438
#endif

long long timeout_us(int fd, int option) {
    timeval tv{};
    socklen_t length = sizeof tv;
    if (::getsockopt(fd, SOL_SOCKET, option, &tv, &length) != 0) {
        return -1;
    }
    return tv.tv_sec * 1000000LL + tv.tv_usec;
}

int tcp_option(int fd, int option) {
    int value = -1;
    socklen_t length = sizeof value;
    return ::getsockopt(fd, IPPROTO_TCP, option, &value, &length) == 0 ? value : -1;
}

// What this kernel reads back for a value set on a socket of the test's own.
struct kernel_reading {
    long long receive_us;
    long long send_us;
    long long drain_us;
    int defer;
};

kernel_reading read_documented_bounds() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    auto set_ms = [fd](int option, int ms) {
        timeval tv{ms / 1000, (ms % 1000) * 1000};
        ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
        return timeout_us(fd, option);
    };
    kernel_reading reading{};
    reading.receive_us = set_ms(SO_RCVTIMEO, documented_receive_ms);
    reading.send_us = set_ms(SO_SNDTIMEO, documented_send_ms);
    reading.drain_us = set_ms(SO_RCVTIMEO, documented_drain_ms);
    ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &documented_defer_seconds,
                 sizeof documented_defer_seconds);
    reading.defer = tcp_option(fd, TCP_DEFER_ACCEPT);
    ::close(fd);
    return reading;
}

// A listener on 127.0.0.1 opened as the program opens it, served by serve_forever in a
// child (which restricts itself as the serving player does). The test keeps the
// listener's descriptor: the same socket the child serves on. Its send buffer is small
// (connections take it from the listener), so that a send of the capture to a peer that
// does not read waits, and the connection with it. before_serving runs first, with the
// port: what the system takes in then waits in the listener's queue for the loop.
struct serving_child {
    listening_socket serving = listen_on_loopback(0);
    socket_handle listener = serving.listener;
    int port = 0;
    pid_t child = -1;

    template <typename before> explicit serving_child(before before_serving) {
        if (listener == no_socket) {
            return;
        }
        int small = 4096;
        ::setsockopt(static_cast<int>(listener), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        port = net_local_port(listener);
        before_serving(*this);
        child = ::fork();
        if (child == 0) {
            serve_forever(serving);
            ::_exit(1);
        }
    }
    serving_child() : serving_child([](const serving_child&) {}) {}
    ~serving_child() {
        if (child > 0) {
            // SIGTERM ends it as Ctrl-C's relative would, and lets a coverage build write
            // its counts; SIGKILL if it has not ended within 5 s.
            ::kill(child, SIGTERM);
            int status = 0;
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (::waitpid(child, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > until) {
                    ::kill(child, SIGKILL);
                    ::waitpid(child, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        net_close(listener);
    }

    // A connected client whose receive buffer is small; -1 if it could not connect.
    int connect_client() const {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        int small = 4096;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
};

// Reads until the peer's FIN, within 20 s; the bytes read, or -1.
long long read_to_end(int fd) {
    timeval bound{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    static char buffer[65536];
    long long total = 0;
    for (;;) {
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got == 0) {
            return total;
        }
        if (got < 0) {
            return -1;
        }
        total += got;
    }
}

// The child's end of the client's connection, duplicated into this process (the same
// socket, which stays open while this descriptor does), or -1 with errno.
int childs_end_of(pid_t child, int client) {
    sockaddr_in mine{};
    socklen_t length = sizeof mine;
    ::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &length);
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
    if (pidfd < 0) {
        return -1;
    }
    int found = -1;
    for (int fd = 0; fd < 256 && found < 0; ++fd) {
        int copy = static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd, fd, 0));
        if (copy < 0) {
            if (errno == ENOSYS) {
                break;
            }
            continue;
        }
        sockaddr_in peer{};
        length = sizeof peer;
        bool same = ::getpeername(copy, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
                    peer.sin_port == mine.sin_port;
        if (same) {
            found = copy;
        } else {
            ::close(copy);
        }
    }
    int saved = errno;
    ::close(pidfd);
    errno = saved;
    return found;
}

} // namespace

// One response to a complete request: the loop has set what it sets before its first
// accept. A connection that the kernel took in before that (with its request, the
// deferred accept's moment) would not inherit those bounds.
bool served_once(const serving_child& serving) {
    int client = serving.connect_client();
    const char request[] = "GET / HTTP/1.1\r\n\r\n";
    bool sent = client >= 0 && ::send(client, request, sizeof request - 1, 0) ==
                                   static_cast<ssize_t>(sizeof request - 1);
    bool answered = sent && read_to_end(client) > 0;
    if (client >= 0) {
        ::close(client);
    }
    return answered;
}

TEST(SocketBounds, TheListenerCarriesTheDocumentedBoundsWhileServing) {
    kernel_reading documented = read_documented_bounds();
    serving_child serving;
    ASSERT_GT(serving.child, 0);
    ASSERT_TRUE(served_once(serving));
    int listener = static_cast<int>(serving.listener);
    EXPECT_EQ(timeout_us(listener, SO_RCVTIMEO), documented.receive_us);
    EXPECT_EQ(timeout_us(listener, SO_SNDTIMEO), documented.send_us);
    EXPECT_EQ(tcp_option(listener, TCP_DEFER_ACCEPT), documented.defer);
    EXPECT_EQ(tcp_option(listener, TCP_CORK), 1);
}

// Not a complete request, so that the response is followed by the drain; the capture,
// so that its send waits for a client that does not read yet.
bool send_incomplete_capture_request(int client) {
    const char request[] = "GET /screenshot.png HTTP/1.1\r\n";
    return ::send(client, request, sizeof request - 1, 0) ==
           static_cast<ssize_t>(sizeof request - 1);
}

// The child's end of client's connection, looked for until the child has accepted it,
// within 3 s; -1 with errno (ENOSYS or EPERM: this kernel lends no descriptor).
int served_end(const serving_child& serving, int client) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (;;) {
        int served = childs_end_of(serving.child, client);
        if (served >= 0 || errno == ENOSYS || errno == EPERM ||
            std::chrono::steady_clock::now() > until) {
            return served;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

#define SKIP_WHERE_NO_DESCRIPTOR_IS_LENT(served)                                                   \
    if ((served) < 0 && (errno == ENOSYS || errno == EPERM)) {                                     \
        GTEST_SKIP() << "this kernel lends no descriptor of another process (pidfd_getfd, "        \
                        "Linux 5.6): "                                                             \
                     << std::strerror(errno);                                                      \
    }

TEST(SocketBounds, AConnectionCarriesTheServingBoundsThenTheDrainsOwn) {
    kernel_reading documented = read_documented_bounds();
    serving_child serving;
    ASSERT_GT(serving.child, 0);
    ASSERT_TRUE(served_once(serving));
    int client = serving.connect_client();
    ASSERT_GE(client, 0);
    ASSERT_TRUE(send_incomplete_capture_request(client));
    int served = served_end(serving, client);
    SKIP_WHERE_NO_DESCRIPTOR_IS_LENT(served);
    ASSERT_GE(served, 0) << "the child's end of the connection was not found";
    EXPECT_EQ(timeout_us(served, SO_RCVTIMEO), documented.receive_us);
    EXPECT_EQ(timeout_us(served, SO_SNDTIMEO), documented.send_us);

    EXPECT_GT(read_to_end(client), 1000000);
    // The FIN comes first, the drain's bounds just after it.
    long long receive = timeout_us(served, SO_RCVTIMEO);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (receive == documented.receive_us && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        receive = timeout_us(served, SO_RCVTIMEO);
    }
    EXPECT_EQ(receive, documented.drain_us);
    EXPECT_EQ(timeout_us(served, SO_SNDTIMEO), documented.send_us);
    ::close(served);
    ::close(client);
}

// A client may connect as soon as the port is bound, before the loop begins (one that
// waits for the banner does). Its connection, request and all, waits in the listener's
// queue meanwhile, and has the bounds as well: they were set before the listener
// listened, and Linux copies them when it takes a connection in, not when it is accepted.
TEST(SocketBounds, AConnectionTakenInBeforeTheLoopBeganCarriesTheBounds) {
    kernel_reading documented = read_documented_bounds();
    int client = -1;
    int queued = -1;
    serving_child serving([&](const serving_child& listening) {
        client = listening.connect_client();
        if (client >= 0 && send_incomplete_capture_request(client)) {
            // The listener is readable once a connection waits in its queue: with the
            // deferred accept, once its request has come.
            pollfd waiting{static_cast<int>(listening.listener), POLLIN, 0};
            queued = ::poll(&waiting, 1, 3000);
        }
    });
    ASSERT_GT(serving.child, 0);
    ASSERT_EQ(queued, 1) << "the connection did not wait in the listener's queue";
    int served = served_end(serving, client);
    if (served < 0) {
        ::close(client);
    }
    SKIP_WHERE_NO_DESCRIPTOR_IS_LENT(served);
    ASSERT_GE(served, 0) << "the child's end of the connection was not found";
    EXPECT_EQ(timeout_us(served, SO_RCVTIMEO), documented.receive_us);
    EXPECT_EQ(timeout_us(served, SO_SNDTIMEO), documented.send_us);
    ::close(served);
    ::close(client);
}
