// Windows Sockets 2 on the loopback address: the sockets, their timeouts, the sends,
// the socket layer's failure texts and the advice after a failed bind.
#include "bind_advice.h"
#include "platform.h"

// winsock2.h first: windows.h on its own brings in the old Windows Sockets 1 header,
// whose declarations clash with version 2's.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwchar>

namespace {

SOCKET os_socket(socket_handle socket) {
    return static_cast<SOCKET>(socket);
}

socket_handle handle_of(SOCKET socket) {
    return socket == INVALID_SOCKET ? no_socket : static_cast<socket_handle>(socket);
}

// Child processes (the command interpreter and the browser it starts) must not inherit
// our sockets, or the port stays taken after the launcher has ended. accept has no flag
// for that, and whether its socket takes the listener's attribute is not documented
// (reports differ), so the attribute is cleared on each connection.
void keep_to_ourselves(SOCKET socket) {
    ::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
}

} // namespace

int net_startup() {
    WSADATA description;
    return ::WSAStartup(MAKEWORD(2, 2), &description);
}

// Not inheritable from its creation on (Windows 7 SP1 and later): SetHandleInformation
// afterwards can fail silently where a layered service provider (a firewall, an
// antivirus program) stands between the program and the socket. socket() makes
// overlapped sockets; WSASocketW only when asked.
socket_handle net_open_tcp() {
    return handle_of(::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                  WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
}

// No option at all. SO_REUSEADDR would let a second live socket bind the port while we
// listen on it. SO_EXCLUSIVEADDRUSE keeps the port ours, but it also refuses the bind
// while connections we served wait in TIME_WAIT, so a quick restart would fail for
// minutes. With neither, Windows refuses a second listener yet ignores TIME_WAIT.
void net_allow_address_reuse(socket_handle) {}

int net_bind_loopback(socket_handle socket, int port) {
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    address.sin_addr.s_addr = htonl(0x7F000001);
    return ::bind(os_socket(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

int net_listen(socket_handle socket, int backlog) {
    return ::listen(os_socket(socket), backlog);
}

int net_local_port(socket_handle socket) {
    sockaddr_in address;
    int length = sizeof address;
    if (::getsockname(os_socket(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return -1;
    }
    return ntohs(address.sin_port);
}

// Windows Sockets keeps its error code apart from the C library's errno; describe the
// socket layer's own code. The system's text is in the user's language, so it is taken
// as UTF-16 and converted: the ANSI code page may not hold it.
const char* net_error_text(char* buffer, std::size_t size) {
    int code = ::WSAGetLastError();
    wchar_t text[512];
    DWORD units =
        ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                         static_cast<DWORD>(code), 0, text, sizeof text / sizeof(wchar_t), nullptr);
    // Without the line end and the full stop, Latin or ideographic (U+3002), the reason
    // ends the line as the C library's texts do.
    while (units > 0 && std::wcschr(L"\r\n .\u3002", text[units - 1])) {
        --units;
    }
    int bytes = units > 0 ? ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(units), buffer,
                                                  static_cast<int>(size) - 1, nullptr, nullptr)
                          : 0;
    if (bytes > 0) {
        buffer[bytes] = '\0';
    } else {
        std::snprintf(buffer, size, "socket error %d", code);
    }
    // FormatMessage sets its own code when it has no text; the failure stays readable.
    ::WSASetLastError(code);
    return buffer;
}

// WSAEACCES: a port that Windows reserves, or that another user's program holds on its
// wildcard address; WSAEADDRINUSE: a port that another socket listens on.
const char* net_bind_failure_advice(char* buffer, std::size_t size, int port) {
    int code = ::WSAGetLastError();
    bind_failure kind = code == WSAEADDRINUSE ? bind_failure::port_in_use
                        : code == WSAEACCES   ? bind_failure::port_reserved
                                              : bind_failure::other;
    return bind_failure_advice(kind, buffer, size, port);
}

socket_handle net_accept(socket_handle listener) {
    SOCKET connection = ::accept(os_socket(listener), nullptr, nullptr);
    if (connection != INVALID_SOCKET) {
        keep_to_ourselves(connection);
    }
    return handle_of(connection);
}

void net_set_timeouts(socket_handle connection, int receive_ms, int send_ms) {
    DWORD receive = static_cast<DWORD>(receive_ms);
    DWORD send = static_cast<DWORD>(send_ms);
    ::setsockopt(os_socket(connection), SOL_SOCKET, SO_RCVTIMEO,
                 reinterpret_cast<const char*>(&receive), sizeof receive);
    ::setsockopt(os_socket(connection), SOL_SOCKET, SO_SNDTIMEO,
                 reinterpret_cast<const char*>(&send), sizeof send);
}

// Windows documents no inheritance of a listener's timeouts by accepted sockets, so
// every connection gets its own.
bool net_set_inherited_timeouts(socket_handle, int, int) {
    return false;
}

int net_receive(socket_handle connection, char* buffer, int capacity) {
    return ::recv(os_socket(connection), buffer, capacity, 0);
}

namespace {

// A blocking send on Windows takes the whole buffer or fails, so the send bound would
// cover all of it: for the 1.6 MB capture, a slow but steady reader would be cut off.
// At most 64 KiB per call, the bound means 64 KiB without progress.
constexpr std::uint32_t largest_send = 64 * 1024;

} // namespace

int net_send(socket_handle connection, const unsigned char* bytes, std::uint32_t count) {
    int length = static_cast<int>(count < largest_send ? count : largest_send);
    return ::send(os_socket(connection), reinterpret_cast<const char*>(bytes), length, 0);
}

// Windows keeps sending from memory: the responses are one range each, and net_send
// takes them in slices the send bound fits.
void net_send_from_own_file(const constant_range*, int) {}

int net_send_constant(socket_handle connection, const unsigned char* bytes, std::uint32_t count) {
    return net_send(connection, bytes, count);
}

bool net_input_waiting(socket_handle connection) {
    u_long waiting = 0;
    return ::ioctlsocket(os_socket(connection), FIONREAD, &waiting) != 0 || waiting > 0;
}

void net_shutdown_send(socket_handle connection) {
    ::shutdown(os_socket(connection), SD_SEND);
}

void net_close(socket_handle connection) {
    ::closesocket(os_socket(connection));
}
