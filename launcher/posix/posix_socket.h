// How the POSIX files of the platform layer see a socket_handle: the descriptor itself.
#pragma once

#include "platform.h"

inline int fd_of(socket_handle socket) {
    return static_cast<int>(socket);
}

inline socket_handle handle_of(int fd) {
    return fd < 0 ? no_socket : static_cast<socket_handle>(fd);
}
