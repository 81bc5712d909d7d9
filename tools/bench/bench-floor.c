// The floor for tools/bench/bench: the least that a one-thread, blocking server that takes
// one connection at a time can do for the player's two responses. Each response, head
// and body, waits whole in a memory file made at the start; per connection it accepts,
// receives once, sends the chosen response with one sendfile and closes. The choice is
// the player's: the capture when the request holds "screenshot.png", else the page. No
// timeouts, no draining, no fallback: a bound to compare with, not a server to run.
//
//   bench-floor PORT PAGE_FILE CAPTURE_FILE
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

struct response {
    int fd; // a memory file with the head and then the body
    off_t length;
};

// Copies the file at path, behind the head the player sends for it, into a memory file.
static struct response load(const char* path, const char* media_type) {
    struct response r = {-1, 0};
    int source = open(path, O_RDONLY);
    struct stat info;
    if (source < 0 || fstat(source, &info) != 0) {
        perror(path);
        exit(1);
    }
    char head[256];
    int head_length = snprintf(head, sizeof head,
                               "HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %lld\r\n"
                               "Connection: close\r\n\r\n",
                               media_type, (long long)info.st_size);
    r.fd = memfd_create("response", 0);
    if (r.fd < 0 || write(r.fd, head, (size_t)head_length) != head_length) {
        perror("memfd");
        exit(1);
    }
    off_t copied = 0;
    while (copied < info.st_size) {
        ssize_t n = sendfile(r.fd, source, NULL, (size_t)(info.st_size - copied));
        if (n <= 0) {
            perror(path);
            exit(1);
        }
        copied += n;
    }
    close(source);
    r.length = head_length + info.st_size;
    return r;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: bench-floor PORT PAGE_FILE CAPTURE_FILE\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    struct response page = load(argv[2], "text/html; charset=utf-8");
    struct response capture = load(argv[3], "image/png");

    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons((unsigned short)atoi(argv[1]));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, (struct sockaddr*)&address, sizeof address) != 0 ||
        listen(listener, 64) != 0) {
        perror("bench-floor: bind/listen");
        return 1;
    }
    static char request[2048];
    for (;;) {
        int connection = accept(listener, NULL, NULL);
        if (connection < 0) {
            continue;
        }
        ssize_t received = recv(connection, request, sizeof request - 1, 0);
        if (received > 0) {
            request[received] = '\0';
            const struct response* r = strstr(request, "screenshot.png") ? &capture : &page;
            off_t offset = 0;
            sendfile(connection, r->fd, &offset, (size_t)r->length);
        }
        close(connection);
    }
}
