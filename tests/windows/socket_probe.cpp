// Tells whether the platform layer's sockets could pass to a child process: the
// listening socket of net_open_tcp and a connection of net_accept. A socket from plain
// socket() is reported too: it is inheritable, so a check that reports it so can tell
// the two apart. One line each, "<name> <1 if inheritable, 0 if not>". Then "slice <n>":
// what one net_send of 4 MiB takes on the connection, whose peer reads nothing. Windows'
// send would block until it took all, Wine's takes what the system's buffers hold; the
// platform layer's must take one slice either way. Status 0 when every step worked.
#include "platform.h"

#include <winsock2.h>

#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {

int inheritable(SOCKET socket) {
    DWORD flags = 0;
    if (!::GetHandleInformation(reinterpret_cast<HANDLE>(socket), &flags)) {
        return -1;
    }
    return (flags & HANDLE_FLAG_INHERIT) != 0 ? 1 : 0;
}

} // namespace

// Entered through the platform layer's wmain, as the player is.
int program_main(int, char**) {
    if (net_startup() != 0) {
        return 2;
    }
    socket_handle listener = net_open_tcp();
    if (listener == no_socket || net_bind_loopback(listener, 0) != 0 ||
        net_listen(listener, 8) != 0) {
        return 3;
    }
    SOCKET plain = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(net_local_port(listener)));
    address.sin_addr.s_addr = htonl(0x7F000001);
    if (plain == INVALID_SOCKET ||
        ::connect(plain, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return 4;
    }
    socket_handle connection = net_accept(listener);
    if (connection == no_socket) {
        return 5;
    }
    std::printf("listening %d\nconnection %d\nplain %d\n", inheritable(listener),
                inheritable(connection), inheritable(plain));
    // A send that would wait for the peer ends at the bound instead of holding the probe.
    net_set_timeouts(connection, 2000, 2000);
    static unsigned char bytes[4 << 20];
    std::printf("slice %d\n", net_send(connection, bytes, sizeof bytes));
    return 0;
}
