// Runs a command where some system calls are refused with a chosen error, as seccomp
// filters and sandboxes refuse them, so that the paths a program takes on such a system
// run here too:
//
//   refuse-calls CALL=ERROR... -- COMMAND [ARGUMENTS...]
//
// CALL is sendfile, splice, vmsplice or sendto (the plain send); ERROR is EINVAL, ENOSYS,
// EPERM or EOPNOTSUPP.
// The filter holds for the command and everything it starts, and stacks with any the
// command installs itself. The command keeps this process's id. Before it is run, each
// refused call is tried once to see that it fails with its error; status 125 when the
// filter cannot be installed or does not hold.
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

#if defined(__x86_64__)
constexpr unsigned native_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned native_arch = AUDIT_ARCH_AARCH64;
#else
#error "refuse-calls knows no audit architecture for this processor"
#endif

struct named {
    const char* name;
    long value;
};

const named calls[] = {{"sendfile", SYS_sendfile},
                       {"splice", SYS_splice},
                       {"vmsplice", SYS_vmsplice},
                       {"sendto", SYS_sendto}};
constexpr int most_refused = sizeof calls / sizeof calls[0];
const named errors[] = {
    {"EINVAL", EINVAL}, {"ENOSYS", ENOSYS}, {"EPERM", EPERM}, {"EOPNOTSUPP", EOPNOTSUPP}};

long find(const named* table, std::size_t count, const char* name, std::size_t length) {
    for (std::size_t i = 0; i < count; ++i) {
        if (std::strlen(table[i].name) == length &&
            std::strncmp(table[i].name, name, length) == 0) {
            return table[i].value;
        }
    }
    return -1;
}

int usage() {
    std::fputs("usage: refuse-calls CALL=ERROR... -- COMMAND [ARGUMENTS...]\n", stderr);
    return 125;
}

} // namespace

int main(int argc, char** argv) {
    long refused[most_refused];
    long error_of[most_refused];
    int count = 0;
    int at = 1;
    for (; at < argc && std::strcmp(argv[at], "--") != 0; ++at) {
        const char* equals = std::strchr(argv[at], '=');
        if (!equals || count == most_refused) {
            return usage();
        }
        refused[count] =
            find(calls, most_refused, argv[at], static_cast<std::size_t>(equals - argv[at]));
        error_of[count] = find(errors, 4, equals + 1, std::strlen(equals + 1));
        if (refused[count] < 0 || error_of[count] < 0) {
            return usage();
        }
        ++count;
    }
    if (at + 1 >= argc || count == 0) {
        return usage();
    }

    // Another processor's calls are let through; for this one's, each refused call
    // returns its error, and every other call runs.
    sock_filter program[4 + 2 * most_refused];
    int length = 0;
    program[length++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch));
    program[length++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, native_arch, 0,
                                 static_cast<unsigned char>(2 * count + 1));
    program[length++] = BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr));
    for (int i = 0; i < count; ++i) {
        program[length++] =
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(refused[i]), 0, 1);
        program[length++] =
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(error_of[i]));
    }
    program[length++] = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
    sock_fprog filter{static_cast<unsigned short>(length), program};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
        std::perror("refuse-calls: seccomp");
        return 125;
    }
    // Invalid descriptors: unfiltered, each call would fail with EBADF instead.
    for (int i = 0; i < count; ++i) {
        errno = 0;
        long result = ::syscall(refused[i], -1L, 0L, 0L, 0L, 0L, 0L);
        if (result != -1 || errno != error_of[i]) {
            std::fprintf(stderr, "refuse-calls: %s was not refused (result %ld, %s)\n", argv[1 + i],
                         result, std::strerror(errno));
            return 125;
        }
    }
    ::execvp(argv[at + 1], argv + at + 1);
    std::perror("refuse-calls: exec");
    return 127;
}
