// BSD sockets and the desktop's opener (Linux, macOS).
#include "platform.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace {

#ifdef __APPLE__
const char* const browser_opener = "open";
#else
const char* const browser_opener = "xdg-open";
#endif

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

#ifdef __linux__
// The pipe that carries pages of the constant arrays from vmsplice to splice, so that
// the socket takes the pages themselves instead of a copy. Opened at the first large
// send; closed after a failed splice left bytes in it, and opened again next time.
int constant_pipe[2] = {-1, -1};
std::uint32_t constant_pipe_capacity = 0;
bool constant_pipe_unavailable = false; // the system refused: plain sends from now on

void close_constant_pipe() {
    ::close(constant_pipe[0]);
    ::close(constant_pipe[1]);
    constant_pipe[0] = constant_pipe[1] = -1;
}

bool open_constant_pipe() {
    if (constant_pipe[0] >= 0) {
        return true;
    }
    if (constant_pipe_unavailable || ::pipe2(constant_pipe, O_CLOEXEC) != 0) {
        constant_pipe_unavailable = true;
        return false;
    }
    // Fewer rounds with a larger pipe; the system's default serves when it refuses.
    ::fcntl(constant_pipe[1], F_SETPIPE_SZ, 1 << 20);
    int capacity = ::fcntl(constant_pipe[1], F_GETPIPE_SZ);
    if (capacity <= 0) {
        close_constant_pipe();
        constant_pipe_unavailable = true;
        return false;
    }
    constant_pipe_capacity = static_cast<std::uint32_t>(capacity);
    return true;
}

// Bytes sent (> 0), -1 on a failed send, 0 when the system cannot splice at all.
int splice_constant(int fd, const unsigned char* first, std::uint32_t first_count,
                    const unsigned char* second, std::uint32_t second_count) {
    std::uint32_t room = constant_pipe_capacity;
    iovec parts[2];
    parts[0].iov_base = const_cast<unsigned char*>(first);
    parts[0].iov_len = first_count < room ? first_count : room;
    room -= static_cast<std::uint32_t>(parts[0].iov_len);
    parts[1].iov_base = const_cast<unsigned char*>(second);
    parts[1].iov_len = second_count < room ? second_count : room;
    unsigned long part_count = parts[1].iov_len > 0 ? 2 : 1;
    ssize_t taken;
    do {
        // The pipe is empty here, so it takes as much as it holds without waiting.
        taken = ::vmsplice(constant_pipe[1], parts, part_count, SPLICE_F_NONBLOCK);
    } while (taken < 0 && errno == EINTR);
    if (taken <= 0) {
        close_constant_pipe();
        return 0;
    }
    ssize_t moved = 0;
    while (moved < taken) {
        // MORE, as with every send: the close pushes the last segment with the FIN.
        ssize_t out = ::splice(constant_pipe[0], nullptr, fd, nullptr,
                               static_cast<std::size_t>(taken - moved), SPLICE_F_MORE);
        if (out < 0 && errno == EINTR) {
            continue;
        }
        if (out <= 0) {
            bool unsupported = moved == 0 && (errno == EINVAL || errno == ENOSYS);
            close_constant_pipe();
            return unsupported ? 0 : -1;
        }
        moved += out;
    }
    return static_cast<int>(taken);
}
#endif

int fd_of(socket_handle socket) {
    return static_cast<int>(socket);
}

socket_handle handle_of(int fd) {
    return fd < 0 ? no_socket : static_cast<socket_handle>(fd);
}

timeval timeval_of(int ms) {
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return tv;
}

} // namespace

void prepare_process() {
    // Taken in order, each closed descriptor is the lowest free one, so open() fills it.
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            ::open("/dev/null", O_RDWR);
        }
    }
    // One place for the whole process: console writes and sends to a peer that has gone
    // fail with EPIPE, which every caller already treats as a failed write.
    ::signal(SIGPIPE, SIG_IGN);
}

int end_after_failure(int status) {
    return status;
}

void pause_ms(int ms) {
    timespec wait{ms / 1000, (ms % 1000) * 1000000L};
    while (::nanosleep(&wait, &wait) < 0 && errno == EINTR) {
    }
}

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

const char* net_bind_failure_advice(char* buffer, std::size_t, int) {
    buffer[0] = '\0';
    return buffer;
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

int net_send_constant(socket_handle connection, const unsigned char* first,
                      std::uint32_t first_count, const unsigned char* second,
                      std::uint32_t second_count) {
#ifdef __linux__
    if (open_constant_pipe()) {
        int sent = splice_constant(fd_of(connection), first, first_count, second, second_count);
        if (sent != 0) {
            return sent;
        }
        constant_pipe_unavailable = true;
    }
#endif
    if (second_count == 0) {
        return net_send(connection, first, first_count);
    }
    iovec parts[2];
    parts[0].iov_base = const_cast<unsigned char*>(first);
    parts[0].iov_len = first_count;
    parts[1].iov_base = const_cast<unsigned char*>(second);
    parts[1].iov_len = second_count;
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    ssize_t sent;
    do {
        sent = ::sendmsg(fd_of(connection), &message, send_flags);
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

// The opener is started in a grandchild: the child we wait for exits at once, so the
// launcher is never held by the browser and leaves no zombie behind.
void launch_browser(const char* url) {
    pid_t child = ::fork();
    if (child < 0) {
        return;
    }
    if (child == 0) {
        char* const argv[] = {const_cast<char*>(browser_opener), const_cast<char*>(url), nullptr};
        // An ignored SIGPIPE would pass on through exec to the opener and the browser.
        posix_spawnattr_t attributes;
        ::posix_spawnattr_init(&attributes);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        ::posix_spawnattr_setsigdefault(&attributes, &defaults);
        ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
        pid_t opener;
        int status = ::posix_spawnp(&opener, browser_opener, nullptr, &attributes, argv, environ);
        ::_exit(status == 0 ? 0 : 1);
    }
    int status;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

void discard_partial_file(const char* path) {
    struct stat info;
    if (::stat(path, &info) == 0 && S_ISREG(info.st_mode)) {
        ::unlink(path);
    }
}

// Terminals take UTF-8 as it is.
void console_write(std::FILE* stream, const char* text) {
    std::fputs(text, stream);
}

void console_printf(std::FILE* stream, const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    std::vfprintf(stream, format, arguments);
    va_end(arguments);
}

std::FILE* open_for_writing(const char* path) {
    return std::fopen(path, "wb");
}
