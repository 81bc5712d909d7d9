// BSD sockets on the loopback address, their timeouts and their sends (Linux, macOS).
#include "bind_advice.h"
#include "platform.h"
#include "posix/posix_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

#ifdef MSG_NOSIGNAL
constexpr int no_signal_flag = MSG_NOSIGNAL;
#else
constexpr int no_signal_flag = 0; // SO_NOSIGPIPE is set on each connection instead
#endif

// Every send is followed by another or by the shutdown, so a last partial segment may
// wait for it: the head, the body and the FIN leave in as few segments as they fit,
// and the peer is woken once for a small response instead of three times.
#ifdef MSG_MORE
constexpr int send_flags = no_signal_flag | MSG_MORE;
#else
constexpr int send_flags = no_signal_flag;
#endif

timeval timeval_of(int ms) {
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return tv;
}

} // namespace

int net_startup() {
    return 0;
}

socket_handle net_open_tcp() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd >= 0) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    return handle_of(fd);
}

void net_allow_address_reuse(socket_handle socket) {
    int one = 1;
    ::setsockopt(fd_of(socket), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

int net_bind_loopback(socket_handle socket, int port) {
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(0x7F000001);
    return ::bind(fd_of(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

int net_listen(socket_handle socket, int backlog) {
#ifdef TCP_DEFER_ACCEPT
    // Hand over a connection only once its first bytes are in, so that a browser's
    // speculative, still idle connection never stands in the queue ahead of a request.
    int seconds = 2;
    ::setsockopt(fd_of(socket), IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
#endif
#ifdef TCP_CORK
    // Corked, a connection sends only full segments until its close or shutdown pushes
    // the rest with the FIN, as the sends from memory do by MSG_MORE; sendfile takes no
    // such flag. Linux gives every accepted connection the listener's setting.
    int one = 1;
    ::setsockopt(fd_of(socket), IPPROTO_TCP, TCP_CORK, &one, sizeof one);
#endif
    return ::listen(fd_of(socket), backlog);
}

int net_local_port(socket_handle socket) {
    sockaddr_in address;
    socklen_t length = sizeof address;
    if (::getsockname(fd_of(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return -1;
    }
    return ntohs(address.sin_port);
}

const char* net_error_text(char* buffer, std::size_t size) {
    std::snprintf(buffer, size, "%s", std::strerror(errno));
    return buffer;
}

// EADDRINUSE: another socket listens on the port; EACCES: the port is kept for
// privileged programs.
const char* net_bind_failure_advice(char* buffer, std::size_t size, int port) {
    bind_failure kind = errno == EADDRINUSE ? bind_failure::port_in_use
                        : errno == EACCES   ? bind_failure::port_privileged
                                            : bind_failure::other;
    return bind_failure_advice(kind, buffer, size, port);
}

socket_handle net_accept(socket_handle listener) {
    int fd;
    // A wait that ends at the listener's receive bound (see net_set_inherited_timeouts)
    // or at a signal is no failure: wait again at once.
    do {
#ifdef SOCK_CLOEXEC
        fd = ::accept4(fd_of(listener), nullptr, nullptr, SOCK_CLOEXEC);
#else
        fd = ::accept(fd_of(listener), nullptr, nullptr);
        if (fd >= 0) {
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
#endif
    } while (fd < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK));
    if (fd >= 0) {
#ifdef SO_NOSIGPIPE
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
    }
    return handle_of(fd);
}

void net_set_timeouts(socket_handle connection, int receive_ms, int send_ms) {
    timeval receive = timeval_of(receive_ms);
    timeval send = timeval_of(send_ms);
    ::setsockopt(fd_of(connection), SOL_SOCKET, SO_RCVTIMEO, &receive, sizeof receive);
    ::setsockopt(fd_of(connection), SOL_SOCKET, SO_SNDTIMEO, &send, sizeof send);
}

bool net_set_inherited_timeouts(socket_handle listener, int receive_ms, int send_ms) {
#ifdef __linux__
    // Linux copies the listener's socket options, the timeouts among them, into every
    // socket it accepts: two calls at start-up instead of two per connection. On the
    // listener itself the receive bound also ends a wait in accept, which net_accept
    // takes up again at once.
    net_set_timeouts(listener, receive_ms, send_ms);
    return true;
#else
    (void)listener;
    (void)receive_ms;
    (void)send_ms;
    return false;
#endif
}

int net_receive(socket_handle connection, char* buffer, int capacity) {
    ssize_t received;
    do {
        received = ::recv(fd_of(connection), buffer, static_cast<std::size_t>(capacity), 0);
    } while (received < 0 && errno == EINTR);
    return static_cast<int>(received);
}

int net_send(socket_handle connection, const unsigned char* bytes, std::uint32_t count) {
    ssize_t sent;
    do {
        sent = ::send(fd_of(connection), bytes, count, send_flags);
    } while (sent < 0 && errno == EINTR);
    return static_cast<int>(sent);
}

bool net_input_waiting(socket_handle connection) {
    int waiting = 0;
    return ::ioctl(fd_of(connection), FIONREAD, &waiting) != 0 || waiting > 0;
}

void net_shutdown_send(socket_handle connection) {
    ::shutdown(fd_of(connection), SHUT_WR);
}

void net_close(socket_handle connection) {
    ::close(fd_of(connection));
}
