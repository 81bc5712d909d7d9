// Giving up the rights that serving does not use, on Linux: a Landlock domain and a
// seccomp filter.
#include "linux/sandbox.h"
#include "platform.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// ---- What the serving process keeps ---------------------------------------------------
// Once serving begins, the process needs no file, no program and no new socket: it
// accepts, reads, sends the constant ranges (from the file opened before, through a
// pipe, or from memory), closes, and now and then sleeps. restrict_to_serving takes
// everything else away, in two layers: Landlock denies every file-system access (and,
// where the kernel knows them, TCP and UDP binds and peers, named and abstract Unix
// sockets and signals to other processes), and a seccomp filter lets only the calls
// below through.

// The Landlock interface as the kernel defines it, written out here so that older
// kernel headers build it too. The calls' numbers are the same on every architecture.
constexpr long landlock_create_ruleset_call = 444;
constexpr long landlock_restrict_self_call = 446;
constexpr unsigned landlock_create_ruleset_version = 1;

} // namespace

// Every access right of the ABI version that the kernel speaks, and the size of the
// attributes that version reads: a right the kernel does not know makes the ruleset
// invalid, and a right it knows but the ruleset leaves out stays granted. A kernel newer
// than version 10 gets version 10's rights, all this program knows of; the quiet masks
// that version 10 added to the attributes stay out (they only silence the audit log).
std::size_t landlock_attributes_for(long version, landlock_ruleset_attributes& attributes) {
    // Version 1: execute, write, read, read a folder, remove a folder or a file, and
    // make any kind of entry (13 rights); 2 adds refer, 3 truncate, 5 ioctl on devices,
    // 9 connecting to a named Unix socket.
    int file_rights = version >= 9   ? 17
                      : version >= 5 ? 16
                      : version >= 3 ? 15
                      : version >= 2 ? 14
                                     : 13;
    attributes.handled_access_fs = (std::uint64_t{1} << file_rights) - 1;
    // Version 4: bind and connect TCP; 10: bind UDP and set or send to a UDP peer.
    attributes.handled_access_net = version >= 10 ? 0xf : version >= 4 ? 0x3 : 0;
    attributes.scoped = version >= 6 ? 0x3 : 0; // abstract Unix sockets, signals
    return version >= 6   ? sizeof attributes
           : version >= 4 ? offsetof(landlock_ruleset_attributes, scoped)
                          : offsetof(landlock_ruleset_attributes, handled_access_net);
}

namespace {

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
    constexpr void add(unsigned short code_value, std::uint32_t k, unsigned char if_true = 0,
                       unsigned char if_false = 0) {
        this->code[length++] = sock_filter{code_value, if_true, if_false, k};
    }
};

constexpr std::uint32_t data_offset_of_argument(int index) {
    // The low 32 bits: both architectures are little-endian.
    return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * index);
}

constexpr void build_filter(filter_program& filter) {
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

// The filter built once while compiling, where a write past its array is an error: a
// length above that leaves out an instruction does not build.
constexpr unsigned short built_filter_length() {
    filter_program filter{};
    build_filter(filter);
    return filter.length;
}
static_assert(built_filter_length() <= filter_length(),
              "the filter's array holds every instruction");

} // namespace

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

// No new privileges first: the kernel takes a seccomp filter or a Landlock domain from
// an unprivileged process only then, and no program started later could gain rights by
// its file's set-user-ID bit or capabilities. Landlock comes before the filter, which
// does not let its calls through. Each step that the kernel refuses is left out.
void restrict_to_serving() {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return;
    }
    deny_file_system_access();
    filter_system_calls();
}
