// The advice after a failed bind: every kind names the port and the way out, no advice
// for a failure without a kind, and a short buffer still ends in a terminated prefix.
#include "bind_advice.h"

#include <gtest/gtest.h>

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
