// The advice printed after a failed bind or listen, one table for every platform: each
// reads its own error code as one of these kinds (net_bind_failure_advice, platform.h).
#pragma once

#include <cstddef>

enum class bind_failure {
    other,           // nothing to advise
    port_in_use,     // another socket listens on the port
    port_reserved,   // Windows keeps the port for itself, or another user's program has it
    port_privileged, // the port is kept for privileged programs
};

// Writes the lines of advice for kind on port (each ending in "\n") into buffer, always
// terminated; empty for bind_failure::other. Returns buffer.
const char* bind_failure_advice(bind_failure kind, char* buffer, std::size_t size, int port);
