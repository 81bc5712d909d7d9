// Linked into every program of the coverage build that tools/mutate makes its map of
// lines and tests with, never into a program that ships. GCC's coverage runtime writes
// its counts at exit, into files beside the objects; three things would lose them:
//
// - The serving process ends by a signal (SIGTERM, or SIGINT as Ctrl-C), which runs no
//   exit handler: the counts are written from a handler first.
// - A process that ends with _exit (a forked child) runs none either, nor one that
//   becomes another program: _exit and execve are wrapped (-Wl,--wrap=_exit,--wrap=execve)
//   to write them first (and, before an execve that may fail, to count on afresh).
// - The serving process takes away its file system and all but its serving calls: the
//   restrictions themselves are let through as successes without being applied
//   (-Wl,--wrap=prctl,--wrap=syscall), so that the code around them runs as it would.
//   The map only asks which lines a test reaches; the mutants run in a normal build.
//   refuse-calls, the tests' own helper, keeps its filter: it refuses calls on purpose.
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <unistd.h>

extern "C" {
void __gcov_dump(void);
void __gcov_reset(void);
void __real__exit(int status);
int __real_execve(const char* path, char* const argv[], char* const envp[]);
int __real_prctl(int option, unsigned long a, unsigned long b, unsigned long c, unsigned long d);
long __real_syscall(long number, long a, long b, long c, long d, long e, long f);
extern char* program_invocation_short_name;
}

namespace {

constexpr long landlock_restrict_self_call = 446;

bool restrictions_apply() {
    return std::strcmp(program_invocation_short_name, "refuse-calls") == 0;
}

void dump_and_end(int signal_number) {
    __gcov_dump();
    ::signal(signal_number, SIG_DFL);
    ::raise(signal_number);
}

__attribute__((constructor)) void dump_at_signals() {
    const int endings[] = {SIGTERM, SIGINT, SIGHUP};
    for (int signal_number : endings) {
        ::signal(signal_number, dump_and_end);
    }
}

} // namespace

extern "C" void __wrap__exit(int status) {
    __gcov_dump();
    __real__exit(status);
}

extern "C" int __wrap_execve(const char* path, char* const argv[], char* const envp[]) {
    __gcov_dump();
    __gcov_reset();
    return __real_execve(path, argv, envp);
}

extern "C" int __wrap_prctl(int option, unsigned long a, unsigned long b, unsigned long c,
                            unsigned long d) {
    if (option == PR_SET_SECCOMP && !restrictions_apply()) {
        return 0;
    }
    return __real_prctl(option, a, b, c, d);
}

extern "C" long __wrap_syscall(long number, ...) {
    std::va_list arguments;
    va_start(arguments, number);
    long a[6];
    for (long& argument : a) {
        argument = va_arg(arguments, long);
    }
    va_end(arguments);
    if (number == landlock_restrict_self_call && !restrictions_apply()) {
        return 0;
    }
    return __real_syscall(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
