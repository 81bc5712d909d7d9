// Tells whether the platform layer's sockets could pass to a child process: the
// listening socket of net_open_tcp and a connection of net_accept. A socket from plain
// socket() is reported too: it is inheritable, so a check that reports it so can tell
// the two apart. One line each, "<name> <1 if inheritable, 0 if not>". Then "slice <n>":
// what one net_send of 4 MiB takes on the connection, whose peer reads nothing. Windows'
// send would block until it took all, Wine's takes what the system's buffers hold; the
// platform layer's must take one slice either way. Then "waiting <before> <after>":
// whether input waits on the connection before the peer sent a byte and once it has;
// "send-bound <ms> <error>": how long a send waits on the connection, its buffers made
// small and full, for the peer that still reads nothing, with a send bound of 1 s, and
// the socket layer's error then (a watchdog ends the probe with status 6 after 10 s);
// "pause <ms>": how long pause_ms(100) lasts; "error-text <returned> <kept>": whether
// net_error_text returns the buffer given and leaves the failure's code as it was. Times in
// milliseconds of the performance counter. Status 0 when every step worked.
#include "platform.h"

#include <winsock2.h>

#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {

long long now_ms() {
    LARGE_INTEGER count;
    LARGE_INTEGER frequency;
    ::QueryPerformanceCounter(&count);
    ::QueryPerformanceFrequency(&frequency);
    return count.QuadPart * 1000 / frequency.QuadPart;
}

DWORD WINAPI watchdog(void*) {
    ::Sleep(10000);
    std::printf("send-bound none\n");
    std::fflush(stdout);
    ::ExitProcess(6);
}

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

    bool before = net_input_waiting(connection);
    ::send(plain, "x", 1, 0);
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(static_cast<SOCKET>(connection), &readable);
    timeval arrival{5, 0};
    ::select(0, &readable, nullptr, nullptr, &arrival);
    std::printf("waiting %d %d\n", before ? 1 : 0, net_input_waiting(connection) ? 1 : 0);

    // The slice already sent fills buffers this small: the next send waits for the peer.
    int small = 4096;
    ::setsockopt(static_cast<SOCKET>(connection), SOL_SOCKET, SO_SNDBUF,
                 reinterpret_cast<const char*>(&small), sizeof small);
    ::setsockopt(plain, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&small), sizeof small);
    net_set_timeouts(connection, 2000, 1000);
    ::CreateThread(nullptr, 0, watchdog, nullptr, 0, nullptr);
    long long started = now_ms();
    int sent = 0;
    while ((sent = net_send(connection, bytes, sizeof bytes)) > 0) {
        started = now_ms();
    }
    std::printf("send-bound %lld %d\n", now_ms() - started, ::WSAGetLastError());

    started = now_ms();
    pause_ms(100);
    std::printf("pause %lld\n", now_ms() - started);

    char reason[256];
    ::WSASetLastError(WSAEADDRINUSE);
    bool returned = net_error_text(reason, sizeof reason) == reason;
    std::printf("error-text %d %d\n", returned ? 1 : 0,
                ::WSAGetLastError() == WSAEADDRINUSE ? 1 : 0);
    return 0;
}
