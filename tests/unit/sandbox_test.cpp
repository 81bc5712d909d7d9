// What the serving process can still do once it has given up its rights: each test
// forks a child that restricts itself, makes its calls and writes what each returned
// into memory it shares with the test, which then judges them. A child makes no call
// of its own after the restriction beyond those it tries and its exit.
#include "linux/sandbox.h"
#include "platform.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// What one call returned in the child, and errno after it.
struct outcome {
    long result;
    int error;
};

// Everything a child's calls work on, made before the restriction: a listener with a
// connection waiting on it (its request already sent), two more sockets, a file opened
// for reading, a pipe, the test process's id, and the outcomes of the calls; and for
// what Landlock alone refuses, sockets that reach out without a connect of their own (a
// TCP socket for a Fast Open send, an unbound UDP socket and an unbound Unix datagram
// socket) with the receivers that the test process holds: a UDP socket, and Unix
// datagram sockets bound to a name in the file system and to an abstract address.
struct setting {
    socket_handle listener;
    int client;
    int spare[2];
    int file;
    int pipe_ends[2];
    int port;
    pid_t test_process;
    char path[96];
    char new_path[104];
    int fast_open;
    int datagram;
    int unix_datagram;
    int udp_receiver;
    int udp_port;
    int named_receiver;
    int abstract_receiver;
    sockaddr_un named_address;
    sockaddr_un abstract_address;
    outcome outcomes[32];
};

// A Unix datagram socket bound to address (an abstract one when its path starts with
// NUL), with the length that bind and sendto take for it.
socklen_t unix_address_length(const sockaddr_un& address) {
    const char* path = address.sun_path;
    std::size_t length = path[0] == '\0' ? 1 + std::strlen(path + 1) : std::strlen(path);
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
}

int bound_unix_receiver(const sockaddr_un& address) {
    int receiver = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    EXPECT_GE(receiver, 0);
    EXPECT_EQ(
        ::bind(receiver, reinterpret_cast<const sockaddr*>(&address), unix_address_length(address)),
        0)
        << std::strerror(errno);
    return receiver;
}

sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A connected client of a fresh loopback listener that has sent "GET /".
void prepare(setting& s) {
    s.listener = net_open_tcp();
    ASSERT_EQ(net_bind_loopback(s.listener, 0), 0);
    ASSERT_EQ(net_listen(s.listener, 8), 0);
    s.port = net_local_port(s.listener);
    s.client = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(s.port);
    ASSERT_EQ(::connect(s.client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::send(s.client, "GET /", 5, 0), 5);
    s.spare[0] = ::socket(AF_INET, SOCK_STREAM, 0);
    s.spare[1] = ::socket(AF_INET, SOCK_STREAM, 0);
    s.test_process = ::getpid();
    static int serial = 0;
    // In the run's temporary folder, where whoever ran the test removes what a test killed
    // before its release leaves; in /tmp when there is none, or its name leaves no room
    // for a Unix socket's.
    const char* temporary = std::getenv("TMPDIR");
    int pid = static_cast<int>(::getpid());
    ++serial;
    int written = std::snprintf(s.path, sizeof s.path, "%s/tapeowl-sandbox-%d-%d",
                                temporary ? temporary : "", pid, serial);
    if (!temporary || *temporary != '/' || written >= static_cast<int>(sizeof s.path)) {
        std::snprintf(s.path, sizeof s.path, "/tmp/tapeowl-sandbox-%d-%d", pid, serial);
    }
    std::snprintf(s.new_path, sizeof s.new_path, "%s-new", s.path);
    int writer = ::open(s.path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(::write(writer, "file bytes", 10), 10);
    ::close(writer);
    s.file = ::open(s.path, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(s.file, 0);
    ASSERT_EQ(::pipe2(s.pipe_ends, O_CLOEXEC), 0);
    s.fast_open = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    s.datagram = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    s.unix_datagram = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    s.udp_receiver = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in udp_address = loopback(0);
    ASSERT_EQ(::bind(s.udp_receiver, reinterpret_cast<sockaddr*>(&udp_address), sizeof udp_address),
              0);
    socklen_t length = sizeof udp_address;
    ASSERT_EQ(::getsockname(s.udp_receiver, reinterpret_cast<sockaddr*>(&udp_address), &length), 0);
    s.udp_port = ntohs(udp_address.sin_port);
    s.named_address.sun_family = AF_UNIX;
    std::snprintf(s.named_address.sun_path, sizeof s.named_address.sun_path, "%s-unix", s.path);
    s.named_receiver = bound_unix_receiver(s.named_address);
    s.abstract_address.sun_family = AF_UNIX;
    std::snprintf(s.abstract_address.sun_path + 1, sizeof s.abstract_address.sun_path - 1, "%s",
                  s.path);
    s.abstract_receiver = bound_unix_receiver(s.abstract_address);
}

void release(setting& s) {
    ::close(s.client);
    ::close(s.spare[0]);
    ::close(s.spare[1]);
    ::unlink(s.new_path);
    ::rmdir(s.new_path);
    ::close(s.file);
    ::close(s.pipe_ends[0]);
    ::close(s.pipe_ends[1]);
    net_close(s.listener);
    for (int socket : {s.fast_open, s.datagram, s.unix_datagram, s.udp_receiver, s.named_receiver,
                       s.abstract_receiver}) {
        ::close(socket);
    }
    ::unlink(s.named_address.sun_path);
    ::unlink(s.path);
}

// One call the child tries, on the setting (and the connection it accepted, if any).
struct call_case {
    const char* name;
    long (*call)(setting& s, int& connection);
};

// In the order the child makes them; each works on what the earlier ones left.
const call_case serving_calls[] = {
    {"accept4",
     [](setting& s, int& c) -> long {
         socket_handle connection = net_accept(s.listener);
         c = connection == no_socket ? -1 : static_cast<int>(connection);
         return c;
     }},
    {"setsockopt",
     [](setting&, int& c) -> long {
         timeval bound{2, 0};
         return ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
     }},
    {"recvfrom",
     [](setting&, int& c) -> long {
         char bytes[16];
         return net_receive(static_cast<socket_handle>(c), bytes, sizeof bytes);
     }},
    {"ioctl FIONREAD",
     [](setting&, int& c) -> long {
         int waiting = -1;
         long got = ::ioctl(c, FIONREAD, &waiting);
         return got < 0 ? got : waiting;
     }},
    {"sendto",
     [](setting&, int& c) -> long {
         static const unsigned char bytes[] = "head ";
         return net_send(static_cast<socket_handle>(c), bytes, 5);
     }},
    {"sendfile",
     [](setting& s, int& c) -> long {
         off_t offset = 0;
         return ::sendfile(c, s.file, &offset, 10);
     }},
    {"pread64",
     [](setting& s, int&) -> long {
         char bytes[4];
         return ::pread(s.file, bytes, sizeof bytes, 5);
     }},
    {"pipe2",
     [](setting&, int&) -> long {
         int ends[2];
         long got = ::pipe2(ends, O_CLOEXEC);
         if (got == 0) {
             ::close(ends[0]);
             ::close(ends[1]);
         }
         return got;
     }},
    {"fcntl F_SETPIPE_SZ",
     [](setting& s, int&) -> long { return ::fcntl(s.pipe_ends[1], F_SETPIPE_SZ, 1 << 16); }},
    {"fcntl F_GETPIPE_SZ",
     [](setting& s, int&) -> long { return ::fcntl(s.pipe_ends[1], F_GETPIPE_SZ); }},
    {"vmsplice",
     [](setting& s, int&) -> long {
         static const char bytes[] = " spliced";
         iovec part{const_cast<char*>(bytes), 8};
         return ::vmsplice(s.pipe_ends[1], &part, 1, SPLICE_F_NONBLOCK);
     }},
    {"splice",
     [](setting& s, int& c) -> long {
         return ::splice(s.pipe_ends[0], nullptr, c, nullptr, 8, SPLICE_F_MORE);
     }},
    {"madvise MADV_DONTNEED",
     [](setting&, int&) -> long {
         static unsigned char pages[3 * 65536];
         auto page = reinterpret_cast<std::uintptr_t>(pages + 65535) & ~std::uintptr_t{65535};
         return ::madvise(reinterpret_cast<void*>(page), 4096, MADV_DONTNEED);
     }},
    // The filter checks the advice, the third argument, and nothing in the registers
    // after it, which the call leaves as they happen to be.
    {"madvise with a fourth register set",
     [](setting&, int&) -> long {
         static unsigned char pages[3 * 65536];
         auto page = reinterpret_cast<std::uintptr_t>(pages + 65535) & ~std::uintptr_t{65535};
         return ::syscall(__NR_madvise, page, 4096, MADV_DONTNEED, 12345);
     }},
    {"clock_gettime",
     [](setting&, int&) -> long {
         timespec now{};
         return ::syscall(__NR_clock_gettime, CLOCK_MONOTONIC, &now);
     }},
    {"clock_nanosleep",
     [](setting&, int&) -> long {
         timespec pause{0, 1000000};
         return ::syscall(__NR_clock_nanosleep, CLOCK_MONOTONIC, 0, &pause, nullptr);
     }},
    // An older C library's sleep.
    {"nanosleep",
     [](setting&, int&) -> long {
         timespec pause{0, 1000000};
         return ::syscall(__NR_nanosleep, &pause, nullptr);
     }},
    // What the kernel calls to resume a sleep that a stop signal cut short, with the
    // registers as the sleep left them; with nothing to resume it fails with EINTR.
    {"restart_syscall",
     [](setting&, int&) -> long { return ::syscall(__NR_restart_syscall, 1L, 2L); }},
    {"pause_ms", [](setting&, int&) -> long { return pause_ms(1), 0; }},
    {"shutdown",
     [](setting&, int& c) -> long { return net_shutdown_send(static_cast<socket_handle>(c)), 0; }},
    {"close", [](setting&, int& c) -> long { return ::close(c); }},
};

// What each serving call returns when it works: the connection's descriptor (any), the
// bytes of the request, none left waiting, the bytes sent or read, the pipe's size;
// restart_syscall's EINTR, which tells that the filter let it through.
const long any_descriptor = -2;
const outcome serving_results[] = {{any_descriptor, 0},
                                   {0, 0},
                                   {5, 0},
                                   {0, 0},
                                   {5, 0},
                                   {10, 0},
                                   {4, 0},
                                   {0, 0},
                                   {1 << 16, 0},
                                   {1 << 16, 0},
                                   {8, 0},
                                   {8, 0},
                                   {0, 0},
                                   {0, 0},
                                   {0, 0},
                                   {0, 0},
                                   {0, 0},
                                   {-1, EINTR},
                                   {0, 0},
                                   {0, 0},
                                   {0, 0}};
static_assert(sizeof serving_results / sizeof *serving_results ==
              sizeof serving_calls / sizeof *serving_calls);

// Calls that reach beyond serving, each of which must fail with EPERM. Without the
// sandbox none of them fails so (the control): each works, or fails for its own reason.
const call_case refused_calls[] = {
    {"open for reading", [](setting& s, int&) -> long { return ::open(s.path, O_RDONLY); }},
    {"open to create",
     [](setting& s, int&) -> long { return ::open(s.new_path, O_WRONLY | O_CREAT, 0600); }},
    {"execve",
     [](setting&, int&) -> long {
         // No such program: without the sandbox this fails with ENOENT, under it before
         // the path is looked at.
         char* const argv[] = {const_cast<char*>("/nonexistent/program"), nullptr};
         return ::execve(argv[0], argv, argv + 1);
     }},
    {"fork",
     [](setting&, int&) -> long {
         pid_t child = ::fork();
         if (child == 0) {
             ::_exit(0);
         }
         if (child > 0) {
             ::waitpid(child, nullptr, 0);
         }
         return child;
     }},
    {"socket", [](setting&, int&) -> long { return ::socket(AF_INET, SOCK_STREAM, 0); }},
    {"connect",
     [](setting& s, int&) -> long {
         sockaddr_in address = loopback(s.port);
         return ::connect(s.spare[0], reinterpret_cast<sockaddr*>(&address), sizeof address);
     }},
    {"bind",
     [](setting& s, int&) -> long {
         sockaddr_in address = loopback(0);
         return ::bind(s.spare[1], reinterpret_cast<sockaddr*>(&address), sizeof address);
     }},
    {"kill", [](setting& s, int&) -> long { return ::kill(s.test_process, 0); }},
    {"fcntl F_SETFL", [](setting& s, int&) -> long { return ::fcntl(s.file, F_SETFL, 0); }},
    {"ioctl FIONBIO",
     [](setting& s, int&) -> long {
         int on = 1;
         return ::ioctl(s.client, FIONBIO, &on);
     }},
    {"getsockname",
     [](setting& s, int&) -> long {
         sockaddr_in address{};
         socklen_t length = sizeof address;
         return ::getsockname(s.client, reinterpret_cast<sockaddr*>(&address), &length);
     }},
#ifdef __x86_64__
    // The number right below the x32 bit names no call of this architecture: refused
    // as any other, not taken for a foreign call.
    {"the number below the x32 bit", [](setting&, int&) -> long { return ::syscall(0x3fffffffL); }},
#endif
#ifndef TAPEOWL_SANITIZER_RUNTIME
    // The sanitizer build lets its runtimes write reports and give any advice.
    {"write", [](setting& s, int&) -> long { return ::write(s.pipe_ends[1], "x", 1); }},
    {"madvise MADV_WILLNEED",
     [](setting&, int&) -> long {
         static unsigned char pages[3 * 65536];
         auto page = reinterpret_cast<std::uintptr_t>(pages + 65535) & ~std::uintptr_t{65535};
         return ::madvise(reinterpret_cast<void*>(page), 4096, MADV_WILLNEED);
     }},
#endif
};

// Runs calls in a forked child after restrict (which returns whether the child may go
// on), count of them, the outcome of each in s.outcomes; returns the child's wait status.
template <typename Restrict>
int run_in_child(setting& s, Restrict restrict, const call_case* calls, int count) {
    auto* shared = static_cast<outcome*>(::mmap(nullptr, sizeof s.outcomes, PROT_READ | PROT_WRITE,
                                                MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    EXPECT_NE(shared, MAP_FAILED);
    for (int i = 0; i < count; ++i) {
        shared[i] = {-99, 0}; // not reached
    }
    std::fflush(nullptr);
    pid_t child = ::fork();
    if (child == 0) {
        if (!restrict()) {
            ::_exit(3);
        }
        int connection = -1;
        for (int i = 0; i < count; ++i) {
            errno = 0;
            long result = calls[i].call(s, connection);
            shared[i] = {result, errno};
        }
        ::_exit(0);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    std::memcpy(s.outcomes, shared, sizeof s.outcomes);
    ::munmap(shared, sizeof s.outcomes);
    return status;
}

bool restrict_whole() {
    restrict_to_serving();
    return true;
}

// The process's own seccomp mode, 2 once a filter is in force.
int seccomp_mode() {
    return ::prctl(PR_GET_SECCOMP, 0, 0, 0, 0);
}

TEST(Sandbox, TheServingCallsWorkUnderIt) {
    setting s{};
    prepare(s);
    constexpr int count = sizeof serving_calls / sizeof *serving_calls;
    int status = run_in_child(s, restrict_whole, serving_calls, count);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    for (int i = 0; i < count; ++i) {
        const outcome& o = s.outcomes[i];
        if (serving_results[i].result == any_descriptor) {
            EXPECT_GE(o.result, 0) << serving_calls[i].name << ": " << std::strerror(o.error);
        } else {
            EXPECT_EQ(o.result, serving_results[i].result)
                << serving_calls[i].name << ": " << std::strerror(o.error);
        }
        if (serving_results[i].error != 0) {
            EXPECT_EQ(o.error, serving_results[i].error)
                << serving_calls[i].name << ": " << std::strerror(o.error);
        }
    }
    // What the child sent reached the client: the head, the file's bytes, the pipe's.
    char received[64] = {};
    ssize_t got = 0;
    for (ssize_t n; (n = ::recv(s.client, received + got, sizeof received - 1 - got, 0)) > 0;) {
        got += n;
    }
    EXPECT_STREQ(received, "head file bytes spliced");
    release(s);
}

TEST(Sandbox, CallsBeyondServingFailWithEperm) {
    setting s{};
    prepare(s);
    constexpr int count = sizeof refused_calls / sizeof *refused_calls;
    // The same calls without the sandbox, as a control: each of them works here.
    setting control{};
    prepare(control);
    int control_status = run_in_child(
        control, [] { return true; }, refused_calls, count);
    EXPECT_TRUE(WIFEXITED(control_status));
    int status = run_in_child(s, restrict_whole, refused_calls, count);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    for (int i = 0; i < count; ++i) {
        const char* name = refused_calls[i].name;
        EXPECT_EQ(s.outcomes[i].result, -1) << name;
        EXPECT_EQ(s.outcomes[i].error, EPERM) << name << ": " << std::strerror(s.outcomes[i].error);
        EXPECT_NE(control.outcomes[i].result, -99) << name << " not reached without the sandbox";
        EXPECT_NE(control.outcomes[i].error, EPERM) << name << " without the sandbox";
    }
    release(control);
    release(s);
    EXPECT_EQ(seccomp_mode(), 0) << "the test process itself stays free";
}

// Calls of another architecture's table end the process: on x86-64 a 32-bit call
// through int 0x80 (umask there; its number is exit's on x86-64, which the filter
// allows) and x32 calls, the lowest of them included.
#ifdef __x86_64__
long i386_umask() {
    long result;
    __asm__ volatile("int $0x80" : "=a"(result) : "a"(60L), "b"(022L) : "memory");
    return result;
}

const call_case foreign_calls[][1] = {
    {{"i386 umask", [](setting&, int&) -> long { return i386_umask(); }}},
    {{"x32 getpid", [](setting&, int&) -> long { return ::syscall(0x40000000 | __NR_getpid); }}},
    // The lowest x32 number, the bit alone.
    {{"x32 read",
      [](setting&, int&) -> long { return ::syscall(0x40000000 | __NR_read, -1, nullptr, 0); }}},
};

TEST(Sandbox, CallsOfAnotherArchitectureEndTheProcess) {
    for (const auto& calls : foreign_calls) {
        setting s{};
        prepare(s);
        int status = run_in_child(s, restrict_whole, calls, 1);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS)
            << calls[0].name << ": wait status " << status << ", the call returned "
            << s.outcomes[0].result;
        release(s);
    }
}
#endif

// The Landlock layer. Each right it denies came with an ABI version; a row holds on a
// kernel of that version or newer, and on an older one the call is let through.
long landlock_version() {
    return ::syscall(444, nullptr, 0, 1);
}

struct landlock_case {
    long since; // the ABI version that denies it
    int error;  // what it then fails with
    call_case call;
};

long send_five(int socket, const void* address, socklen_t length, int flags = 0) {
    return ::sendto(socket, "bytes", 5, flags, static_cast<const sockaddr*>(address), length);
}

long bind_loopback(int type) {
    int fd = ::socket(AF_INET, type, 0);
    sockaddr_in address = loopback(0);
    return ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
}

// Calls that reach out through sockets made before the restriction, which the filter
// lets through (sendto, with any arguments): Landlock alone refuses them, so they show
// that its layer is in force beneath the filter. Without either layer each goes through.
const landlock_case reaching_out[] = {
    {4,
     EACCES,
     {"a TCP Fast Open send to the listener",
      [](setting& s, int&) -> long {
          sockaddr_in address = loopback(s.port);
          return send_five(s.fast_open, &address, sizeof address, MSG_FASTOPEN);
      }}},
    {6,
     EPERM,
     {"a datagram to an abstract Unix address",
      [](setting& s, int&) -> long {
          return send_five(s.unix_datagram, &s.abstract_address,
                           unix_address_length(s.abstract_address));
      }}},
    {9,
     EACCES,
     {"a datagram to a named Unix socket",
      [](setting& s, int&) -> long {
          return send_five(s.unix_datagram, &s.named_address, unix_address_length(s.named_address));
      }}},
    {10,
     EACCES,
     {"a UDP datagram",
      [](setting& s, int&) -> long {
          sockaddr_in address = loopback(s.udp_port);
          return send_five(s.datagram, &address, sizeof address);
      }}},
};

// The Landlock layer on its own (the filter would refuse these calls before it): no
// file can be opened, made or removed, and where the kernel's ABI covers them no port
// can be bound or reached and no other process signalled.
const landlock_case file_system_calls[] = {
    {1,
     EACCES,
     {"open for reading", [](setting& s, int&) -> long { return ::open(s.path, O_RDONLY); }}},
    {1,
     EACCES,
     {"open for writing", [](setting& s, int&) -> long { return ::open(s.path, O_WRONLY); }}},
    {1,
     EACCES,
     {"open a folder", [](setting&, int&) -> long { return ::open("/", O_RDONLY | O_DIRECTORY); }}},
    {1, EACCES, {"unlink", [](setting& s, int&) -> long { return ::unlink(s.path); }}},
    {1, EACCES, {"mkdir", [](setting& s, int&) -> long { return ::mkdir(s.new_path, 0700); }}},
    {4, EACCES, {"bind TCP", [](setting&, int&) -> long { return bind_loopback(SOCK_STREAM); }}},
    {4,
     EACCES,
     {"connect TCP",
      [](setting& s, int&) -> long {
          int fd = ::socket(AF_INET, SOCK_STREAM, 0);
          sockaddr_in address = loopback(s.port);
          return ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
      }}},
    {6,
     EPERM,
     {"signal the test process",
      [](setting& s, int&) -> long { return ::kill(s.test_process, 0); }}},
    {10, EACCES, {"bind UDP", [](setting&, int&) -> long { return bind_loopback(SOCK_DGRAM); }}},
    // Last: without the sandbox it works, and the child is then /bin/true.
    {1,
     EACCES,
     {"execve",
      [](setting&, int&) -> long {
          char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
          return ::execve("/bin/true", argv, argv + 1);
      }}},
};

// Whether the kernel's TCP sends a client's Fast Open at all (the default): where it
// does not, a Fast Open send fails before Landlock is asked.
bool fast_open_enabled() {
    int sysctl = ::open("/proc/sys/net/ipv4/tcp_fastopen", O_RDONLY | O_CLOEXEC);
    char value[8] = {};
    bool read = sysctl >= 0 && ::read(sysctl, value, sizeof value - 1) > 0;
    if (sysctl >= 0) {
        ::close(sysctl);
    }
    return !read || (std::atoi(value) & 1) != 0;
}

// Runs cases in a child after restrict, and each once more without it as the control;
// judges each by the kernel's version: denied with its error from the version that
// denies it on, and before it not denied so. Without the sandbox none is. (version: the
// one the kernel reports, unless a stand-in answers for it.)
template <typename Restrict>
void expect_landlock_rows(Restrict restrict, const landlock_case* cases, int count,
                          long version = landlock_version()) {
    call_case calls[32];
    for (int i = 0; i < count; ++i) {
        calls[i] = cases[i].call;
    }
    setting control{};
    prepare(control);
    int control_status = run_in_child(
        control, [] { return true; }, calls, count);
    EXPECT_TRUE(WIFEXITED(control_status) && WEXITSTATUS(control_status) == 0);
    setting s{};
    prepare(s);
    int status = run_in_child(s, restrict, calls, count);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
    for (int i = 0; i < count; ++i) {
        const char* name = cases[i].call.name;
        const outcome& o = s.outcomes[i];
        if (std::strstr(name, "Fast Open") != nullptr && !fast_open_enabled()) {
            continue;
        }
        if (version >= cases[i].since) {
            EXPECT_EQ(o.result, -1) << name << " at Landlock version " << version;
            EXPECT_EQ(o.error, cases[i].error)
                << name << " at Landlock version " << version << ": " << std::strerror(o.error);
        } else {
            EXPECT_FALSE(o.result == -1 && o.error == cases[i].error)
                << name << " at Landlock version " << version << ": " << std::strerror(o.error);
        }
        EXPECT_NE(control.outcomes[i].error, cases[i].error)
            << name << " without the sandbox: " << std::strerror(control.outcomes[i].error);
    }
    struct stat info;
    EXPECT_EQ(::stat(s.path, &info), 0) << "the file is still there";
    release(control);
    release(s);
}

TEST(Sandbox, LandlockAloneGrantsNoFileSystemAccess) {
    if (landlock_version() < 1) {
        GTEST_SKIP() << "this kernel has no Landlock (" << std::strerror(errno) << ")";
    }
    auto landlock_only = [] {
        return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && deny_file_system_access();
    };
    expect_landlock_rows(landlock_only, file_system_calls,
                         sizeof file_system_calls / sizeof *file_system_calls);
    expect_landlock_rows(landlock_only, reaching_out, sizeof reaching_out / sizeof *reaching_out);
    // What was opened before still reads.
    setting s{};
    prepare(s);
    const call_case read_before[] = {{"read what was opened before", [](setting& s, int&) -> long {
                                          char bytes[4];
                                          return ::pread(s.file, bytes, sizeof bytes, 0);
                                      }}};
    ASSERT_EQ(run_in_child(s, landlock_only, read_before, 1), 0);
    EXPECT_EQ(s.outcomes[0].result, 4) << std::strerror(s.outcomes[0].error);
    release(s);
}

// A stand-in's filter goes in through the seccomp call itself, not prctl: the mutation
// tool's coverage build lets a prctl filter through unapplied, and its map would then
// miss the lines that only a refusing kernel leads to.
bool install_stand_in(sock_filter* code, unsigned short length) {
    sock_fprog program{length, code};
    return ::syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

// Stand-ins for older kernels, installed in the child before the Landlock layer. A
// kernel before Linux 6.15 knows no flag of landlock_create_ruleset but the version
// query, and none of landlock_restrict_self: a seccomp filter answers any other with
// EINVAL, as such a kernel does.
bool refuse_newer_landlock_flags() {
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 444, 0, 2),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args) + 2 * 8),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, ~1u, 3, 4),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 446, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args) + 1 * 8),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, ~0u, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EINVAL),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    return install_stand_in(code, sizeof code / sizeof *code);
}

// A kernel whose Landlock speaks version `version` (its rulesets are made by this one):
// the version query goes to a supervisor, a child of this process, which answers it once
// and ends with this process.
bool answer_landlock_version(long version) {
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 444, 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args) + 2 * 8),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 1, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{sizeof code / sizeof *code, code};
    long listener = ::syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER,
                              SECCOMP_FILTER_FLAG_NEW_LISTENER, &program);
    if (listener < 0) {
        return false;
    }
    pid_t asker = ::getpid();
    if (::fork() == 0) {
        // Gone with the process it answers, whether or not the query came.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != asker) {
            ::_exit(0);
        }
        seccomp_notif request{};
        seccomp_notif_resp response{};
        if (::ioctl(static_cast<int>(listener), SECCOMP_IOCTL_NOTIF_RECV, &request) == 0) {
            response.id = request.id;
            response.val = version;
            ::ioctl(static_cast<int>(listener), SECCOMP_IOCTL_NOTIF_SEND, &response);
        }
        ::_exit(0);
    }
    ::close(static_cast<int>(listener));
    return true;
}

// A stand-in for a kernel that refuses a call: `number` fails with `error` where the low
// 32 bits of its argument `index` are `value`.
bool refuse_call(long number, int index, unsigned value, int error) {
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(number), 0, 3),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                 static_cast<unsigned>(offsetof(seccomp_data, args) + 8 * index)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(error)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    return install_stand_in(code, sizeof code / sizeof *code);
}

// Each layer says whether the kernel put it in force: true when it did, false at each
// step a kernel may refuse (each refused by a stand-in, in a child of its own).
struct layer_case {
    const char* name;
    bool (*kernel)(); // the stand-in, after no_new_privs
    bool (*layer)();
    bool in_force;
};
const layer_case layer_cases[] = {
    {"the filter", [] { return true; }, filter_system_calls, true},
    {"the filter where seccomp is refused",
     [] { return refuse_call(__NR_prctl, 0, PR_SET_SECCOMP, EINVAL); }, filter_system_calls, false},
    {"Landlock", [] { return true; }, deny_file_system_access, true},
    {"Landlock where the kernel has none", [] { return refuse_call(444, 2, 1, EOPNOTSUPP); },
     deny_file_system_access, false},
    {"Landlock whose ruleset is refused", [] { return refuse_call(444, 2, 0, EINVAL); },
     deny_file_system_access, false},
    {"Landlock whose domain is refused", [] { return refuse_call(446, 1, 0, EPERM); },
     deny_file_system_access, false},
};

TEST(Sandbox, EachLayerSaysWhetherTheKernelPutItInForce) {
    bool landlock = landlock_version() >= 1;
    for (const layer_case& c : layer_cases) {
        if (!landlock && c.layer == deny_file_system_access) {
            continue; // without Landlock every row of it answers false
        }
        auto* answer = static_cast<int*>(::mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE,
                                                MAP_SHARED | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(answer, MAP_FAILED);
        *answer = -1;
        pid_t child = ::fork();
        if (child == 0) {
            if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && c.kernel()) {
                *answer = c.layer() ? 1 : 0;
            }
            ::_exit(0);
        }
        int status = 0;
        EXPECT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_EQ(*answer, c.in_force ? 1 : 0) << c.name;
        ::munmap(answer, sizeof(int));
    }
}

TEST(Sandbox, LandlockOnOlderKernels) {
    if (landlock_version() < 1) {
        GTEST_SKIP() << "this kernel has no Landlock (" << std::strerror(errno) << ")";
    }
    constexpr int count = sizeof file_system_calls / sizeof *file_system_calls;
    // Before 6.15: the same domain, with no flag asked for.
    expect_landlock_rows(
        [] {
            return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && refuse_newer_landlock_flags() &&
                   deny_file_system_access();
        },
        file_system_calls, count);
    // Version 1 (Linux 5.13 to 5.18): its file-system rights, and no others, handled.
    expect_landlock_rows(
        [] {
            return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && answer_landlock_version(1) &&
                   deny_file_system_access();
        },
        file_system_calls, count, 1);
}

TEST(Sandbox, TheLandlockLayerHoldsBeneathTheFilter) {
    if (landlock_version() < 1) {
        GTEST_SKIP() << "this kernel has no Landlock (" << std::strerror(errno) << ")";
    }
    expect_landlock_rows(restrict_whole, reaching_out, sizeof reaching_out / sizeof *reaching_out);
}

// The rights that each Landlock ABI version adds, as the kernel documents them: a
// ruleset must handle every right its kernel knows (one left out stays granted) and no
// right the kernel does not know (the ruleset is refused), and the kernel reads as many
// bytes of the attributes as its version defines.
struct landlock_abi {
    long version;
    int file_rights;
    std::uint64_t network;
    std::uint64_t scoped;
    std::size_t size;
};
constexpr landlock_abi landlock_abis[] = {
    {1, 13, 0, 0, 8},      {2, 14, 0, 0, 8},       {3, 15, 0, 0, 8},      {4, 15, 0x3, 0, 16},
    {5, 16, 0x3, 0, 16},   {6, 16, 0x3, 0x3, 24},  {7, 16, 0x3, 0x3, 24}, {8, 16, 0x3, 0x3, 24},
    {9, 17, 0x3, 0x3, 24}, {10, 17, 0xf, 0x3, 24},
};
constexpr landlock_abi newest_abi = landlock_abis[sizeof landlock_abis / sizeof *landlock_abis - 1];

void expect_attributes_of(const landlock_abi& abi, long version) {
    landlock_ruleset_attributes attributes{~0ull, ~0ull, ~0ull};
    std::size_t size = landlock_attributes_for(version, attributes);
    EXPECT_EQ(attributes.handled_access_fs, (std::uint64_t{1} << abi.file_rights) - 1)
        << "version " << version;
    EXPECT_EQ(size, abi.size) << "version " << version;
    if (size > offsetof(landlock_ruleset_attributes, handled_access_net)) {
        EXPECT_EQ(attributes.handled_access_net, abi.network) << "version " << version;
    }
    if (size > offsetof(landlock_ruleset_attributes, scoped)) {
        EXPECT_EQ(attributes.scoped, abi.scoped) << "version " << version;
    }
}

TEST(Sandbox, LandlockAttributesHandleEveryRightOfEachVersion) {
    for (const landlock_abi& abi : landlock_abis) {
        expect_attributes_of(abi, abi.version);
    }
    // A newer version than these gets the newest rights known, all of them.
    expect_attributes_of(newest_abi, newest_abi.version + 1);
    expect_attributes_of(newest_abi, 1000);
}

// This kernel takes the attributes of the version it reports; where that version is one
// of the table's, the kernel knows no right beyond them: one right more of any kind it
// handles is refused. A kernel newer than the table may know more rights, which this
// program cannot name; it handles all that it knows and still serves (the tests above).
TEST(Sandbox, ThisKernelTakesTheAttributesOfItsVersion) {
    long version = landlock_version();
    if (version < 1) {
        GTEST_SKIP() << "this kernel has no Landlock (" << std::strerror(errno) << ")";
    }
    landlock_ruleset_attributes attributes{};
    std::size_t size = landlock_attributes_for(version, attributes);
    long ruleset = ::syscall(444, &attributes, size, 0);
    EXPECT_GE(ruleset, 0) << "Landlock version " << version << ": " << std::strerror(errno);
    if (ruleset >= 0) {
        ::close(static_cast<int>(ruleset));
    }
    if (version > newest_abi.version) {
        std::printf("Landlock version %ld is newer than %ld: it may know rights that this program "
                    "does not\n",
                    version, newest_abi.version);
        return;
    }
    std::uint64_t landlock_ruleset_attributes::*const kinds[] = {
        &landlock_ruleset_attributes::handled_access_fs,
        &landlock_ruleset_attributes::handled_access_net, &landlock_ruleset_attributes::scoped};
    for (auto kind : kinds) {
        landlock_ruleset_attributes more = attributes;
        if (more.*kind == 0) {
            continue; // a kind this version does not read, or has no right of
        }
        more.*kind = more.*kind << 1 | 1;
        errno = 0;
        EXPECT_EQ(::syscall(444, &more, size, 0), -1) << "Landlock version " << version;
        EXPECT_EQ(errno, EINVAL) << "Landlock version " << version;
    }
}

} // namespace
