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
// launcher is never held by the browser and leaves no zombie behind. The opener starts
// a session of its own, and so does the browser it starts: Ctrl-C in the player's
// terminal (SIGINT to its foreground process group) and the terminal closing (SIGHUP)
// end the player, not the browser and every tab the user opened meanwhile.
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
        short flags = POSIX_SPAWN_SETSIGDEF;
#ifdef POSIX_SPAWN_SETSID
        flags |= POSIX_SPAWN_SETSID;
#else
        // This child leads no process group, so it may start a session, which the
        // opener then inherits.
        ::setsid();
#endif
        ::posix_spawnattr_setflags(&attributes, flags);
        // The opener and the browser it starts read from and write to the null device,
        // not the player's terminal: started from one, the browser's own log lines would
        // bury the banner, and a browser reading the terminal would take the user's
        // keys. Set here in the child, so that a root without /dev/null still gets its
        // browser.
        int null_device = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null_device >= 0) {
            ::dup2(null_device, 0);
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
