// The program: read the options, listen on the loopback address, print the banner, open
// the browser, serve for ever. Everything before serving runs once, in order.
#include "launch_options.h"
#include "platform.h"
#include "responder.h"

#include <cstdio>

namespace {

// The socket to serve on; its listener is no_socket after the reason is reported.
listening_socket open_listener(int port) {
    listening_socket serving = listen_on_loopback(port);
    if (serving.listener == no_socket) {
        char reason[512];
        char advice[512];
        net_error_text(reason, sizeof reason);
        net_bind_failure_advice(advice, sizeof advice, port);
        console_printf(stderr, "bind/listen: %s\n%s", reason, advice);
    }
    return serving;
}

} // namespace

int program_main(int argc, char** argv) {
    prepare_process();
    launch_options options;
    int status = parse_launch_options(argc, argv, options, console{stdout, stderr});
    if (status != options_ready) {
        return status == 0 ? 0 : end_after_failure(status);
    }

    if (net_startup() != 0) {
        console_write(stderr, "WSAStartup failed\n");
        return end_after_failure(1);
    }
    listening_socket serving = open_listener(options.listen_port);
    if (serving.listener == no_socket) {
        return end_after_failure(1);
    }

    // Port 0 lets the system choose; the address names the port actually bound.
    int port = net_local_port(serving.listener);
    char player_url[256];
    std::snprintf(player_url, sizeof player_url, "http://127.0.0.1:%d/?theme=%s%s",
                  port >= 0 ? port : options.listen_port, options.theme_name,
                  options.start_fullscreen ? "&fullscreen" : "");

    if (!options.suppress_banner) {
        console_printf(stdout,
                       "Bluefern Reels 22 Player theme=%s geometry=%s fullscreen=%d %s\n"
                       "(Ctrl-C to stop)\n",
                       options.theme_name, options.window_geometry, options.start_fullscreen,
                       player_url);
    }
    std::fflush(stdout);

    if (options.open_browser) {
        launch_browser(player_url);
    }
    serve_forever(serving);
}

// The arguments of a POSIX system are the bytes the program reads. A Windows build is
// entered at wmain instead (see program_main in platform.h), and this function is unused.
int main(int argc, char** argv) {
    return program_main(argc, argv);
}
