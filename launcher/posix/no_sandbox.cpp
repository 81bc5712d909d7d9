// POSIX systems other than Linux: the serving process keeps the rights it started with.
#include "platform.h"

void restrict_to_serving() {}
