// What a booted guest kernel shows of the player: its Landlock version, then the player
// started from the initramfs, asked for the page and the capture several times over
// loopback, its sandbox read from /proc while it serves, and its end at SIGINT. Every
// finding is one line "probe: NAME VALUE" on standard output, which the host reads off
// the guest's console and judges (tests/kernels/kernels.test.mjs).
//
//   guest-probe PLAYER ROUNDS
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int port = 9090;

// The Landlock ABI version the kernel reports, or the error of its refusal.
void report_landlock() {
    long version = ::syscall(444, nullptr, 0, 1);
    if (version < 0) {
        std::printf("probe: landlock refused %s\n", std::strerror(errno));
    } else {
        std::printf("probe: landlock %ld\n", version);
    }
}

// FNV-1a, 64 bits: the host computes the same of the files the player embeds.
std::uint64_t fnv1a(const unsigned char* bytes, std::size_t length) {
    std::uint64_t hash = 0xcbf29ce484222325ull;
    for (std::size_t i = 0; i < length; ++i) {
        hash = (hash ^ bytes[i]) * 0x100000001b3ull;
    }
    return hash;
}

int connect_loopback() {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket >= 0 &&
        ::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        return socket;
    }
    if (socket >= 0) {
        ::close(socket);
    }
    return -1;
}

// Waits up to 20 s for the player to accept connections.
bool wait_for_listener() {
    for (int tries = 0; tries < 400; ++tries) {
        int socket = connect_loopback();
        if (socket >= 0) {
            ::close(socket);
            return true;
        }
        timespec pause{0, 50 * 1000000L};
        ::nanosleep(&pause, nullptr);
    }
    return false;
}

// One request; the response read to its end. Reports the status line's code, the
// Content-Length, and the body's length and hash: "probe: NAME CODE LENGTH BODY HASH".
static unsigned char response[4 * 1024 * 1024];
void report_exchange(const char* name, const char* path) {
    int socket = connect_loopback();
    if (socket < 0) {
        std::printf("probe: %s no-connection %s\n", name, std::strerror(errno));
        return;
    }
    char request[128];
    int length =
        std::snprintf(request, sizeof request, "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", path);
    ::send(socket, request, static_cast<std::size_t>(length), MSG_NOSIGNAL);
    std::size_t got = 0;
    for (ssize_t n; got < sizeof response &&
                    (n = ::recv(socket, response + got, sizeof response - got, 0)) > 0;) {
        got += static_cast<std::size_t>(n);
    }
    ::close(socket);
    const char* head_end = static_cast<const char*>(memmem(response, got, "\r\n\r\n", 4));
    if (head_end == nullptr) {
        std::printf("probe: %s no-head %zu\n", name, got);
        return;
    }
    std::size_t head = static_cast<std::size_t>(head_end + 4 - reinterpret_cast<char*>(response));
    int code = 0;
    std::sscanf(reinterpret_cast<char*>(response), "HTTP/1.%*d %d", &code);
    long declared = -1;
    const char* field = static_cast<const char*>(memmem(response, head, "Content-Length:", 15));
    if (field != nullptr) {
        declared = std::strtol(field + 15, nullptr, 10);
    }
    std::printf("probe: %s %d %ld %zu %016llx\n", name, code, declared, got - head,
                static_cast<unsigned long long>(fnv1a(response + head, got - head)));
}

// The lines of /proc/PID/status that tell the process's restrictions.
void report_restrictions(pid_t player) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", static_cast<int>(player));
    FILE* status = std::fopen(path, "r");
    if (status == nullptr) {
        std::printf("probe: status unreadable %s\n", std::strerror(errno));
        return;
    }
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, "NoNewPrivs:", 11) == 0 || std::strncmp(line, "Seccomp:", 8) == 0) {
            char name[32];
            int value = -1;
            std::sscanf(line, "%31[^:]: %d", name, &value);
            std::printf("probe: %s %d\n", name, value);
        }
    }
    std::fclose(status);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: guest-probe PLAYER ROUNDS\n");
        return 2;
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    report_landlock();
    // The player's standard error goes to a pipe: what it says there is counted.
    int errors[2];
    if (::pipe2(errors, O_CLOEXEC) != 0) {
        return 1;
    }
    char port_text[8];
    std::snprintf(port_text, sizeof port_text, "%d", port);
    pid_t player = ::fork();
    if (player == 0) {
        ::dup2(errors[1], 2);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        char* const player_argv[] = {argv[1], const_cast<char*>("--no-open"),
                                     const_cast<char*>("--port"), port_text, nullptr};
        ::execv(argv[1], player_argv);
        ::_exit(127);
    }
    ::close(errors[1]);
    if (!wait_for_listener()) {
        std::printf("probe: listener none\n");
    }
    int rounds = std::atoi(argv[2]);
    for (int round = 0; round < rounds; ++round) {
        report_exchange("page", "/");
        report_exchange("capture", "/screenshot.png");
    }
    report_restrictions(player);
    ::kill(player, SIGINT);
    int status = 0;
    ::waitpid(player, &status, 0);
    if (WIFSIGNALED(status)) {
        std::printf("probe: ended signal %d\n", WTERMSIG(status));
    } else {
        std::printf("probe: ended status %d\n", WEXITSTATUS(status));
    }
    char said[512];
    ssize_t length = ::read(errors[0], said, sizeof said - 1);
    said[length > 0 ? length : 0] = '\0';
    for (char* c = said; *c != '\0'; ++c) {
        if (*c == '\n') {
            *c = '|';
        }
    }
    std::printf("probe: stderr %zd %s\n", length > 0 ? length : 0, said);
    return 0;
}
