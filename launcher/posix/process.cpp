// The process's set-up, its console and the files it writes (Linux, macOS).
#include "platform.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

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
