// BSD sockets and the desktop's opener (Linux, macOS).
#include "platform.h"
#ifdef __linux__
#include "platform_linux_sandbox.h"
#endif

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
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/sendfile.h>
#include <sys/syscall.h>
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

#ifdef __linux__
// ---- What the serving process keeps ---------------------------------------------------
// Once serving begins, the process needs no file, no program and no new socket: it
// accepts, reads, sends the constant ranges (from the file opened before, through a
// pipe, or from memory), closes, and now and then sleeps. restrict_to_serving takes
// everything else away, in two layers: Landlock denies every file-system access (and,
// where the kernel knows them, TCP binds and connects, abstract Unix sockets and
// signals to other processes), and a seccomp filter lets only the calls below through.

// The Landlock interface as the kernel defines it, written out here so that older
// kernel headers build it too. The calls' numbers are the same on every architecture.
constexpr long landlock_create_ruleset_call = 444;
constexpr long landlock_restrict_self_call = 446;
constexpr unsigned landlock_create_ruleset_version = 1;
struct landlock_ruleset_attributes {
    std::uint64_t handled_access_fs;
    std::uint64_t handled_access_net; // from ABI version 4
    std::uint64_t scoped;             // from ABI version 6
};

// Every access right of the ABI version that the kernel speaks (up to version 7, which
// added none), and the size of the attributes that version reads: a right the kernel
// does not know makes the ruleset invalid, and a right it knows but the ruleset leaves
// out stays granted.
std::size_t landlock_attributes_for(long version, landlock_ruleset_attributes& attributes) {
    // Version 1: execute, write, read, read a folder, remove a folder or a file, and
    // make any kind of entry (13 rights); 2 adds refer, 3 truncate, 5 ioctl on devices.
    int file_rights = version >= 5 ? 16 : version >= 3 ? 15 : version >= 2 ? 14 : 13;
    attributes.handled_access_fs = (std::uint64_t{1} << file_rights) - 1;
    attributes.handled_access_net = version >= 4 ? 0x3 : 0; // bind and connect TCP
    attributes.scoped = version >= 6 ? 0x3 : 0;             // abstract Unix sockets, signals
    return version >= 6   ? sizeof attributes
           : version >= 4 ? offsetof(landlock_ruleset_attributes, scoped)
                          : offsetof(landlock_ruleset_attributes, handled_access_net);
}

// A call the filter lets through: with any arguments (argument < 0), or only when the
// low 32 bits of that argument, which are all the kernel reads of it, are one of values.
struct allowed_call {
    long number;
    int argument;
    unsigned values[3];
};

// The serving loop's calls, as the C library issues them on x86-64 and aarch64 (recv
// and send are recvfrom and sendto; a sleep is clock_nanosleep, or nanosleep where an
// older library uses it; the clock is read without a call where the system maps its
// time page, and with clock_gettime elsewhere, as under an emulator).
constexpr allowed_call serving_calls[] = {
    {__NR_accept4, -1, {}},
    {__NR_recvfrom, -1, {}},
    {__NR_sendto, -1, {}},
    {__NR_sendfile, -1, {}},
    // The comparison of the own file with the memory, at a range's first send.
    {__NR_pread64, -1, {}},
    {__NR_madvise, 2, {MADV_RANDOM, MADV_DONTNEED, MADV_NORMAL}},
    // The pipe of the sends from memory, opened again after a failed splice.
    {__NR_pipe2, -1, {}},
    {__NR_fcntl, 1, {F_SETPIPE_SZ, F_GETPIPE_SZ, F_GETPIPE_SZ}},
    {__NR_vmsplice, -1, {}},
    {__NR_splice, -1, {}},
    {__NR_setsockopt, -1, {}},
    {__NR_ioctl, 1, {FIONREAD, FIONREAD, FIONREAD}},
    {__NR_shutdown, -1, {}},
    {__NR_close, -1, {}},
    {__NR_clock_gettime, -1, {}},
    {__NR_clock_nanosleep, -1, {}},
#ifdef __NR_nanosleep
    {__NR_nanosleep, -1, {}},
#endif
    {__NR_restart_syscall, -1, {}},
    {__NR_rt_sigreturn, -1, {}},
    {__NR_exit, -1, {}},
    {__NR_exit_group, -1, {}},
#ifdef TAPEOWL_SANITIZER_RUNTIME
    // The sanitizer build only (TAPEOWL_SANITIZE): what AddressSanitizer's and
    // UndefinedBehaviorSanitizer's runtimes call to keep their own memory, write a
    // report to standard error and end the process after it. Their symbolizer, which
    // would open files and start a program, is refused like the rest: a report then
    // names modules and offsets instead of functions.
    {__NR_mmap, -1, {}},
    {__NR_munmap, -1, {}},
    {__NR_mprotect, -1, {}},
    {__NR_madvise, -1, {}},
    {__NR_write, -1, {}},
    {__NR_futex, -1, {}},
    {__NR_sched_yield, -1, {}},
    {__NR_getpid, -1, {}},
    {__NR_gettid, -1, {}},
    {__NR_tgkill, -1, {}},
    {__NR_rt_sigprocmask, -1, {}},
    {__NR_rt_sigaction, -1, {}},
    {__NR_sigaltstack, -1, {}},
#endif
#ifdef TAPEOWL_MEMCHECK_RUNTIME
    // The build for valgrind's memcheck only (tests/CMakeLists.txt): memcheck runs in
    // the program's process and the filter applies to its calls too. Around each of the
    // program's calls it masks signals and takes its scheduler's lock (a pipe); it maps
    // memory for the code it translates, writes its log, polls for signals, and at a
    // fatal signal checks for leaks, writes its summary and raises the signal again.
    // (Landlock is a call it does not know, so under it only the filter is in force.)
    {__NR_rt_sigprocmask, -1, {}},
    {__NR_rt_sigaction, -1, {}},
    {__NR_rt_sigtimedwait, -1, {}},
    {__NR_read, -1, {}},
    {__NR_write, -1, {}},
    {__NR_gettid, -1, {}},
    {__NR_getpid, -1, {}},
    {__NR_mmap, -1, {}},
    {__NR_munmap, -1, {}},
    {__NR_mprotect, -1, {}},
    {__NR_madvise, -1, {}},
    {__NR_kill, -1, {}},
    {__NR_tgkill, -1, {}},
#endif
};

#if defined(__x86_64__)
constexpr std::uint32_t own_architecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t own_architecture = AUDIT_ARCH_AARCH64;
#endif

// Calls of another architecture's table: on x86-64 the 32-bit calls of int 0x80
// (AUDIT_ARCH_I386 in the filter's data) and the x32 calls (this architecture, with
// this bit in the number). The program makes none of them; only code put into it
// would.
constexpr std::uint32_t x32_call_bit = 0x40000000;

// What a call outside the list gets: the error EPERM, as for any refused call; the
// loop's callers treat it as a failure and go on. What another architecture's call
// gets: the end of the process, since nothing but injected code makes one.
constexpr std::uint32_t refused = SECCOMP_RET_ERRNO | EPERM;
constexpr std::uint32_t foreign = SECCOMP_RET_KILL_PROCESS;

// Instructions in the filter: the architecture's test and the number's load (four, and
// two more for the x32 test), the refusal at the end, and per call two, or nine with
// an argument check.
constexpr int filter_length() {
    int length = 4 + 1;
#ifdef __x86_64__
    length += 2;
#endif
    for (const allowed_call& call : serving_calls) {
        length += call.argument < 0 ? 2 : 9;
    }
    return length;
}

// The filter: the architecture first, then each allowed call, then the refusal. Every
// jump goes forward over a fixed number of instructions.
struct filter_program {
    sock_filter code[filter_length()];
    unsigned short length = 0;
    void add(unsigned short code_value, std::uint32_t k, unsigned char if_true = 0,
             unsigned char if_false = 0) {
        this->code[length++] = sock_filter{code_value, if_true, if_false, k};
    }
};

constexpr std::uint32_t data_offset_of_argument(int index) {
    // The low 32 bits: both architectures are little-endian.
    return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * index);
}

void build_filter(filter_program& filter) {
    filter.add(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
    filter.add(BPF_JMP | BPF_JEQ | BPF_K, own_architecture, 1, 0);
    filter.add(BPF_RET | BPF_K, foreign);
    filter.add(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
#ifdef __x86_64__
    filter.add(BPF_JMP | BPF_JGE | BPF_K, x32_call_bit, 0, 1);
    filter.add(BPF_RET | BPF_K, foreign);
#endif
    for (const allowed_call& call : serving_calls) {
        auto number = static_cast<std::uint32_t>(call.number);
        if (call.argument < 0) {
            filter.add(BPF_JMP | BPF_JEQ | BPF_K, number, 0, 1);
            filter.add(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
            continue;
        }
        // Not this call: over the check (the argument's load, three tests and their
        // returns, and the number's load again), with the number still loaded. With
        // another argument the call goes on down the list, which another entry for it
        // (in the sanitizer's or memcheck's build) may allow.
        filter.add(BPF_JMP | BPF_JEQ | BPF_K, number, 0, 8);
        filter.add(BPF_LD | BPF_W | BPF_ABS, data_offset_of_argument(call.argument));
        for (unsigned value : call.values) {
            filter.add(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 1);
            filter.add(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
        }
        filter.add(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
    }
    filter.add(BPF_RET | BPF_K, refused);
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

#ifdef __linux__
bool deny_file_system_access() {
    long version =
        ::syscall(landlock_create_ruleset_call, nullptr, 0, landlock_create_ruleset_version);
    if (version < 1) {
        return false; // no Landlock in this kernel, or it is turned off
    }
    landlock_ruleset_attributes attributes{};
    std::size_t size = landlock_attributes_for(version, attributes);
    long ruleset = ::syscall(landlock_create_ruleset_call, &attributes, size, 0);
    if (ruleset < 0) {
        return false;
    }
    // No rule is added: every right the ruleset handles is denied everywhere.
    bool restricted = ::syscall(landlock_restrict_self_call, ruleset, 0) == 0;
    ::close(static_cast<int>(ruleset));
    return restricted;
}

bool filter_system_calls() {
    static filter_program filter;
    if (filter.length == 0) {
        build_filter(filter);
    }
    sock_fprog program{filter.length, filter.code};
    return ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program, 0, 0) == 0;
}
#endif

// No new privileges first: the kernel takes a seccomp filter or a Landlock domain from
// an unprivileged process only then, and no program started later could gain rights by
// its file's set-user-ID bit or capabilities. Landlock comes before the filter, which
// does not let its calls through. Each step that the kernel refuses is left out.
void restrict_to_serving() {
#ifdef __linux__
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return;
    }
    deny_file_system_access();
    filter_system_calls();
#endif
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
