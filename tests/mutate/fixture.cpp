// A file for the mutation tool's own tests: each line holds the spots of one kind. Not
// built. "a string in a comment" and x < y here are never mutated.
#include <cstdio>
#include <sys/socket.h>
#if defined(__linux__) && FLAG_COUNT > 1
#define LIMIT (4 < 5)
#endif

extern "C" int hook(int);
static_assert(sizeof(int) == 4, "an int of four bytes");

/* A block comment with "quotes", return 1; and a | b. */
int relations(int a, int b) {
    if (a < b && b >= 3) {
        return a == b;
    }
    return static_cast<int>(a != 0) + std::numeric_limits<int>::max();
}

int flags(int fd) {
    return ::send(fd, "", 0, MSG_NOSIGNAL | MSG_MORE);
}

bool ready(int fd) {
    prepare(fd);
    start(fd);
    if (!ready_at(fd)) {
        return false;
    }
    return true;
}

const char* words() {
    char quote = '"';
    return R"(raw "text" // not a comment)";
}

int pause_ms() {
    return 1000 * 0x10;
}
