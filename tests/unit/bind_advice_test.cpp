// The advice after a failed bind: every kind names the port and the way out in its own
// whole text, no advice for a failure without a kind, and a short buffer still ends in a
// terminated prefix; the reason before it comes back in the buffer given.
#include "bind_advice.h"
#include "platform.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

TEST(BindAdvice, EveryKindNamesThePortAndPortZero) {
    const bind_failure kinds[] = {bind_failure::port_in_use, bind_failure::port_reserved,
                                  bind_failure::port_privileged};
    for (bind_failure kind : kinds) {
        char buffer[512];
        std::string text = bind_failure_advice(kind, buffer, sizeof buffer, 8123);
        SCOPED_TRACE(text);
        EXPECT_EQ(text.rfind("Port 8123 ", 0), 0u);
        EXPECT_NE(text.find(" --port 0, which lets the system choose a free port.\n"),
                  std::string::npos);
        EXPECT_EQ(text.back(), '\n');
    }
}

// The whole text of each kind, line by line: what a user reads and types from it.
TEST(BindAdvice, EachKindGivesItsWholeText) {
    struct {
        bind_failure kind;
        const char* text;
    } cases[] = {
        {bind_failure::port_in_use,
         "Port 9090 is already in use, perhaps by the player itself, still running in another "
         "window.\n"
         "Try --port 0, which lets the system choose a free port.\n"},
        {bind_failure::port_reserved,
         "Port 9090 may be reserved by Windows, or in use by another user's program.\n"
         "Reserved ports: netsh interface ipv4 show excludedportrange protocol=tcp\n"
         "Ports in use: netstat -ano -p tcp\n"
         "Or try --port 0, which lets the system choose a free port.\n"},
        {bind_failure::port_privileged,
         "Port 80 may be kept for privileged programs: on Linux, every port below "
         "net.ipv4.ip_unprivileged_port_start (1024 by default).\n"
         "Try --port 0, which lets the system choose a free port.\n"},
    };
    for (const auto& c : cases) {
        char buffer[512];
        int port = c.kind == bind_failure::port_privileged ? 80 : 9090;
        EXPECT_STREQ(bind_failure_advice(c.kind, buffer, sizeof buffer, port), c.text);
    }
}

// The reason that comes before the advice: the socket layer's text of the last failure,
// written into the buffer given, which is what comes back; and that failure stays the
// last, for the advice that reads it next.
TEST(BindAdvice, TheReasonBeforeItIsWrittenIntoTheBufferGivenAndReturned) {
    const int codes[] = {EADDRINUSE, EACCES};
    for (int code : codes) {
        char buffer[128];
        errno = code;
        EXPECT_EQ(net_error_text(buffer, sizeof buffer), buffer);
        EXPECT_EQ(errno, code);
        EXPECT_STREQ(buffer, std::strerror(code));
    }
}

TEST(BindAdvice, NoKindNoAdvice) {
    char buffer[64];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_STREQ(bind_failure_advice(bind_failure::other, buffer, sizeof buffer, 80), "");
}

TEST(BindAdvice, AShortBufferHoldsATerminatedPrefix) {
    char full[512];
    bind_failure_advice(bind_failure::port_privileged, full, sizeof full, 80);
    char shorter[16];
    std::memset(shorter, 'x', sizeof shorter);
    bind_failure_advice(bind_failure::port_privileged, shorter, sizeof shorter, 80);
    EXPECT_EQ(std::strlen(shorter), sizeof shorter - 1);
    EXPECT_EQ(std::string(full).rfind(shorter, 0), 0u);
}

} // namespace
