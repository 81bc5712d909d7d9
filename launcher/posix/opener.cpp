// Opening an address in the desktop's browser: xdg-open, or open on macOS.
#include "platform.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

#ifdef __APPLE__
const char* const browser_opener = "open";
#else
const char* const browser_opener = "xdg-open";
#endif

} // namespace

// The opener is started in a grandchild: the child we wait for exits at once, so the
// launcher is never held by the browser and leaves no zombie behind.
void launch_browser(const char* url) {
    pid_t child = ::fork();
    if (child < 0) {
        return;
    }
    if (child == 0) {
        char* const argv[] = {const_cast<char*>(browser_opener), const_cast<char*>(url), nullptr};
        // Ignored signals would pass on through exec to the opener and the browser.
        posix_spawnattr_t attributes;
        ::posix_spawnattr_init(&attributes);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigaddset(&defaults, SIGXFSZ);
        ::posix_spawnattr_setsigdefault(&attributes, &defaults);
        ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
        // The opener and the browser it starts write to the null device, not to the
        // player's console: started from a terminal, the browser's own log lines would
        // bury the banner. Set here in the child, so that a root without /dev/null
        // still gets its browser. Standard input stays the player's.
        int null_device = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null_device >= 0) {
            ::dup2(null_device, 1);
            ::dup2(null_device, 2);
        }
        pid_t opener;
        int status = ::posix_spawnp(&opener, browser_opener, nullptr, &attributes, argv, environ);
        ::_exit(status == 0 ? 0 : 1);
    }
    int status;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}
