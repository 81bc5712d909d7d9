// The constant arrays on POSIX systems other than Linux: sent from memory, as any bytes.
#include "platform.h"

void net_send_from_own_file(const constant_range*, int) {}

int net_send_constant(socket_handle connection, const unsigned char* bytes, std::uint32_t count) {
    return net_send(connection, bytes, count);
}
