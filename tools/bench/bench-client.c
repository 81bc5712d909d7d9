// Load client for tools/bench/bench: THREADS threads, each with one connection at a time,
// send one GET for TARGET to 127.0.0.1:PORT, read the response with a large receive
// buffer and large reads until the server closes, and check that exactly the head and
// Content-Length bytes arrived. Runs for SECONDS and prints one line of JSON: requests,
// errors, requests per second, latency percentiles and the client's own CPU time, so
// that a run shows whether the client or the server was the limit.
//
//   bench-client PORT TARGET THREADS SECONDS [REQUESTS]
//
// With REQUESTS, the run also ends after that many requests in all (for counting the
// server's system calls over a known number of connections).
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { buffer_size = 8 << 20, receive_buffer = 4 << 20, max_samples = 1 << 21 };

static int port;
static char request[512];
static size_t request_length;
static double deadline;
static int limited;   // whether REQUESTS was given
static long budget; // requests left to start when limited

struct worker {
    pthread_t thread;
    long requests;
    long errors;
    long samples;
    float* latencies_us;
    char* buffer;
};

static double now_s(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// 1 when the whole response arrived and the server closed, 0 otherwise.
static int one_request(char* buffer) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return 0;
    }
    // Before connecting, so that the window offered in the handshake is already large
    // and the server never waits for this client to open it.
    int size = receive_buffer;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons((unsigned short)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int ok = 0;
    if (connect(fd, (struct sockaddr*)&address, sizeof address) == 0 &&
        send(fd, request, request_length, MSG_NOSIGNAL) == (ssize_t)request_length) {
        size_t have = 0;     // bytes of the head kept at the start of buffer
        long long total = 0; // every byte received
        long long expected = -1;
        ssize_t received;
        for (;;) {
            size_t offset = expected < 0 ? have : 0;
            received = recv(fd, buffer + offset, buffer_size - offset, 0);
            if (received <= 0) {
                break;
            }
            total += received;
            if (expected < 0) {
                have += (size_t)received;
                char* end = memmem(buffer, have, "\r\n\r\n", 4);
                if (end) {
                    char* field = memmem(buffer, (size_t)(end - buffer), "\r\nContent-Length:", 17);
                    expected = field ? (end + 4 - buffer) + atoll(field + 17) : 0;
                } else if (have > 16384) {
                    break; // no end of head in sight
                }
            }
        }
        ok = received == 0 && expected > 0 && total == expected;
    }
    close(fd);
    return ok;
}

static void* run(void* argument) {
    struct worker* w = argument;
    double now = now_s();
    while (now < deadline && (!limited || __atomic_sub_fetch(&budget, 1, __ATOMIC_RELAXED) >= 0)) {
        int ok = one_request(w->buffer);
        double then = now_s();
        if (ok) {
            w->requests += 1;
            if (w->samples < max_samples) {
                w->latencies_us[w->samples++] = (float)((then - now) * 1e6);
            }
        } else {
            w->errors += 1;
        }
        now = then;
    }
    return NULL;
}

static int by_value(const void* a, const void* b) {
    float x = *(const float*)a, y = *(const float*)b;
    return (x > y) - (x < y);
}

static double cpu_seconds(void) {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
           usage.ru_stime.tv_usec / 1e6;
}

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) {
        fprintf(stderr, "usage: bench-client PORT TARGET THREADS SECONDS [REQUESTS]\n");
        return 2;
    }
    port = atoi(argv[1]);
    int threads = atoi(argv[3]);
    double seconds = atof(argv[4]);
    if (argc == 6) {
        limited = 1;
        budget = atol(argv[5]);
    }
    if (threads < 1 || threads > 64 || seconds <= 0) {
        fprintf(stderr, "bench-client: 1 to 64 threads, a positive duration\n");
        return 2;
    }
    request_length = (size_t)snprintf(request, sizeof request,
                                      "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", argv[2]);

    struct worker* workers = calloc((size_t)threads, sizeof *workers);
    for (int i = 0; i < threads; i += 1) {
        workers[i].buffer = malloc(buffer_size);
        workers[i].latencies_us = malloc(max_samples * sizeof(float));
    }
    double cpu_before = cpu_seconds();
    double started = now_s();
    deadline = started + seconds;
    for (int i = 0; i < threads; i += 1) {
        pthread_create(&workers[i].thread, NULL, run, &workers[i]);
    }
    long requests = 0, errors = 0, samples = 0;
    for (int i = 0; i < threads; i += 1) {
        pthread_join(workers[i].thread, NULL);
        requests += workers[i].requests;
        errors += workers[i].errors;
        samples += workers[i].samples;
    }
    double elapsed = now_s() - started;
    double cpu = cpu_seconds() - cpu_before;

    float* all = malloc((size_t)(samples > 0 ? samples : 1) * sizeof(float));
    long n = 0;
    for (int i = 0; i < threads; i += 1) {
        memcpy(all + n, workers[i].latencies_us, (size_t)workers[i].samples * sizeof(float));
        n += workers[i].samples;
    }
    qsort(all, (size_t)n, sizeof(float), by_value);
    double p50 = n ? all[n / 2] : 0;
    double p99 = n ? all[(long)(n * 0.99)] : 0;
    printf("{\"requests\":%ld,\"errors\":%ld,\"seconds\":%.3f,\"rps\":%.1f,\"p50\":%.1f,"
           "\"p99\":%.1f,\"cpuSeconds\":%.3f}\n",
           requests, errors, elapsed, requests / elapsed, p50, p99, cpu);
    return 0;
}
