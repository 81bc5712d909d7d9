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
#ifdef __linux__
#include <link.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#endif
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
int splice_constant(int fd, const unsigned char* bytes, std::uint32_t count) {
    iovec part;
    part.iov_base = const_cast<unsigned char*>(bytes);
    part.iov_len = count < constant_pipe_capacity ? count : constant_pipe_capacity;
    ssize_t taken;
    do {
        // The pipe is empty here, so it takes as much as it holds without waiting.
        taken = ::vmsplice(constant_pipe[1], &part, 1, SPLICE_F_NONBLOCK);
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
            // Refused before a byte moved: the socket cannot take spliced pages, or a
            // filter refuses the call (EPERM is what seccomp filters give by default).
            bool unsupported = moved == 0 && (errno == EINVAL || errno == ENOSYS || errno == EPERM);
            close_constant_pipe();
            return unsupported ? 0 : -1;
        }
        moved += out;
    }
    return static_cast<int>(taken);
}

// The executable's own file and where the constant ranges lie in it, so that sendfile
// takes their bytes from the page cache that already holds the file: no copy, and no
// page of the ranges stays mapped into the process for a send. -1 when the file could
// not be opened or a range not found, checked or sent from it: the memory serves then.
int own_file = -1;
struct file_range {
    const unsigned char* bytes;
    std::uint32_t count;
    off_t offset;
    bool read_only; // its pages map the file unchanged, and may be given back
    bool checked;   // the file's bytes were found equal to the memory's
};
file_range own_file_ranges[4];
int own_file_range_count = 0;

// For dl_iterate_phdr, which visits the program itself first: where range lies in the
// file, from the loaded segment that holds it whole (the bytes the file provides, not
// the zeroed tail of a segment). The load bias makes this hold for any position-
// independent executable, static or not.
int find_in_program(dl_phdr_info* info, std::size_t, void* data) {
    auto* range = static_cast<file_range*>(data);
    auto address = reinterpret_cast<std::uintptr_t>(range->bytes);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
        if (segment.p_type != PT_LOAD || address < start) {
            continue;
        }
        std::uintptr_t into = address - start;
        if (into <= segment.p_filesz && segment.p_filesz - into >= range->count) {
            range->offset = static_cast<off_t>(segment.p_offset + into);
            range->read_only = (segment.p_flags & PF_W) == 0;
            return 1;
        }
    }
    return 1;
}

// Gives the system advice on the pages of [from, to): all that hold a byte of it when
// outward, else only those that hold nothing else.
void advise_pages(const unsigned char* from, const unsigned char* to, int advice, bool outward) {
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    std::uintptr_t round_up = outward ? 0 : page - 1;
    std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(from) + round_up) & ~(page - 1);
    std::uintptr_t last =
        (reinterpret_cast<std::uintptr_t>(to) + (page - 1 - round_up)) & ~(page - 1);
    if (last > first) {
        ::madvise(reinterpret_cast<void*>(first), last - first, advice);
    }
}

// True when the file holds exactly the range's bytes at its offset. The comparison maps
// the range's pages into the process, where sends from the file never need them; in a
// read-only segment they map the file unchanged, so the pages compared are given back as
// it goes (from the start each time: a fault may have mapped pages behind it again), one
// page per fault instead of the usual neighbours, and the check adds no more than a slice
// to the memory the process holds.
bool file_holds(const file_range& range) {
    static unsigned char buffer[64 * 1024];
    const unsigned char* end = range.bytes + range.count;
    if (range.read_only) {
        advise_pages(range.bytes, end, MADV_RANDOM, true);
    }
    bool same = true;
    for (std::uint32_t done = 0; same && done < range.count;) {
        std::uint32_t left = range.count - done;
        std::size_t wanted = left < sizeof buffer ? left : sizeof buffer;
        ssize_t got = ::pread(own_file, buffer, wanted, range.offset + done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        same =
            got > 0 && std::memcmp(buffer, range.bytes + done, static_cast<std::size_t>(got)) == 0;
        done += same ? static_cast<std::uint32_t>(got) : 0;
        if (range.read_only) {
            advise_pages(range.bytes, range.bytes + done, MADV_DONTNEED, false);
        }
    }
    if (range.read_only) {
        advise_pages(range.bytes, end, MADV_NORMAL, true);
    }
    return same;
}

void close_own_file() {
    if (own_file >= 0) {
        ::close(own_file);
    }
    own_file = -1;
    own_file_range_count = 0;
}

bool open_own_file(const constant_range* ranges, int count) {
    if (count > static_cast<int>(sizeof own_file_ranges / sizeof *own_file_ranges)) {
        return false;
    }
    own_file = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (own_file < 0) {
        return false;
    }
    for (int i = 0; i < count; ++i) {
        file_range range{ranges[i].bytes, ranges[i].count, -1, false, false};
        ::dl_iterate_phdr(find_in_program, &range);
        if (range.offset < 0) {
            return false;
        }
        own_file_ranges[i] = range;
    }
    own_file_range_count = count;
    return true;
}

// Bytes sent (> 0) or -1 on a failed send, from the file when a range holds the bytes
// whole; 0 when none does, or the file cannot serve: then nothing is sent from it again.
int send_from_own_file(int fd, const unsigned char* bytes, std::uint32_t count) {
    for (int i = 0; i < own_file_range_count; ++i) {
        file_range& range = own_file_ranges[i];
        if (bytes < range.bytes || bytes - range.bytes > range.count ||
            range.count - static_cast<std::uint32_t>(bytes - range.bytes) < count) {
            continue;
        }
        // Checked at its first send rather than at start-up, so that the first page
        // does not wait for the capture's comparison.
        if (!range.checked && !(range.checked = file_holds(range))) {
            close_own_file();
            return 0;
        }
        off_t offset = range.offset + (bytes - range.bytes);
        ssize_t sent;
        do {
            // One call for all that is left: the system moves the file's pages to the
            // socket in rounds, and each round waits at most the send bound.
            sent = ::sendfile(fd, own_file, &offset, count);
        } while (sent < 0 && errno == EINTR);
        if (sent < 0 &&
            (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EPERM)) {
            // This file system cannot send from files, or a filter refuses the call.
            close_own_file();
            return 0;
        }
        return static_cast<int>(sent);
    }
    return 0;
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
    // fail with EPIPE, and a write beyond the file size limit (ulimit -f) with EFBIG,
    // which every caller already treats as a failed write.
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGXFSZ, SIG_IGN);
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

void net_send_from_own_file(const constant_range* ranges, int count) {
#ifdef __linux__
    if (!open_own_file(ranges, count)) {
        close_own_file();
    }
#else
    (void)ranges;
    (void)count;
#endif
}

int net_send_constant(socket_handle connection, const unsigned char* bytes, std::uint32_t count) {
#ifdef __linux__
    if (own_file >= 0) {
        int sent = send_from_own_file(fd_of(connection), bytes, count);
        if (sent != 0) {
            return sent;
        }
    }
    if (open_constant_pipe()) {
        int sent = splice_constant(fd_of(connection), bytes, count);
        if (sent != 0) {
            return sent;
        }
        constant_pipe_unavailable = true;
    }
#endif
    return net_send(connection, bytes, count);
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
        // Ignored signals would pass on through exec to the opener and the browser.
        posix_spawnattr_t attributes;
        ::posix_spawnattr_init(&attributes);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigaddset(&defaults, SIGXFSZ);
        ::posix_spawnattr_setsigdefault(&attributes, &defaults);
        ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
        // The opener and the browser it starts write to the null device, not to the
        // player's console: started from a terminal, the browser's own log lines would
        // bury the banner. Set here in the child, so that a root without /dev/null
        // still gets its browser. Standard input stays the player's.
        int null_device = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null_device >= 0) {
            ::dup2(null_device, 1);
            ::dup2(null_device, 2);
        }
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
