// The advice after a failed bind or listen: what the failure means for this port, and
// the way out.
#include "bind_advice.h"

#include <cstdio>

namespace {

struct advice_row {
    bind_failure kind;
    const char* format; // one %d, the port
};

// A second start of the player while the first still runs is the likeliest holder of a
// taken port. Windows reserves ranges of ports for Hyper-V, WSL 2 and Docker, which may
// change at every start, and binding one fails even on the loopback address with nothing
// listening there; the same code comes when another user's program listens on the
// port's wildcard address. A POSIX system keeps the ports below 1024 for privileged
// programs (a program with CAP_NET_BIND_SERVICE, on Linux); Linux lets the administrator
// move that bound.
const advice_row advice_table[] = {
    {bind_failure::port_in_use,
     "Port %d is already in use, perhaps by the player itself, still running in another "
     "window.\n"
     "Try --port 0, which lets the system choose a free port.\n"},
    {bind_failure::port_reserved,
     "Port %d may be reserved by Windows, or in use by another user's program.\n"
     "Reserved ports: netsh interface ipv4 show excludedportrange protocol=tcp\n"
     "Ports in use: netstat -ano -p tcp\n"
     "Or try --port 0, which lets the system choose a free port.\n"},
    {bind_failure::port_privileged,
     "Port %d may be kept for privileged programs: on Linux, every port below "
     "net.ipv4.ip_unprivileged_port_start (1024 by default).\n"
     "Try --port 0, which lets the system choose a free port.\n"},
};

} // namespace

const char* bind_failure_advice(bind_failure kind, char* buffer, std::size_t size, int port) {
    buffer[0] = '\0';
    for (const advice_row& row : advice_table) {
        if (row.kind == kind) {
            std::snprintf(buffer, size, row.format, port);
        }
    }
    return buffer;
}
