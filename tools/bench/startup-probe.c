// Start-up probe for tools/bench/bench: starts a server, connects to 127.0.0.1:PORT as fast as
// it can until a connection is taken, sends one GET for /, reads until the server
// closes, and prints the microseconds from just before the start to that close. Then
// ends the server with SIGTERM and waits for it. Written in C so that the time measured
// is the server's, not a script runtime's.
//
//   startup-probe PORT COMMAND [ARGUMENTS...]
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static double now_us(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

// 1 when a complete response arrived, 0 when nothing listens yet.
static int try_once(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons((unsigned short)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (struct sockaddr*)&address, sizeof address) != 0) {
        close(fd);
        return 0;
    }
    static const char request[] = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    if (send(fd, request, sizeof request - 1, MSG_NOSIGNAL) != (ssize_t)(sizeof request - 1)) {
        close(fd);
        return 0;
    }
    static char buffer[1 << 16];
    long total = 0;
    ssize_t received;
    while ((received = recv(fd, buffer, sizeof buffer, 0)) > 0) {
        total += received;
    }
    close(fd);
    return received == 0 && total > 0;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: startup-probe PORT COMMAND [ARGUMENTS...]\n");
        return 2;
    }
    int port = atoi(argv[1]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", 1, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", 1, 0);

    double started = now_us();
    pid_t child;
    if (posix_spawnp(&child, argv[2], &actions, NULL, argv + 2, environ) != 0) {
        perror("startup-probe: spawn");
        return 1;
    }
    int answered = 0;
    while (!answered) {
        answered = try_once(port);
        if (!answered && waitpid(child, NULL, WNOHANG) == child) {
            fprintf(stderr, "startup-probe: %s ended before answering\n", argv[2]);
            return 1;
        }
    }
    double elapsed = now_us() - started;
    kill(child, SIGTERM);
    waitpid(child, NULL, 0);
    printf("%.1f\n", elapsed);
    return 0;
}
