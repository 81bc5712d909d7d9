// The settings of one run and the command line that fills them in.
#pragma once

#include <cstdio>

// The theme names in catalogue order (assets/themes.txt), joined by single blanks.
extern const char THEME_NAMES[];

// The texts are never copied: they point into the argument vector or at built-in text.
struct launch_options {
    const char* theme_name = "github-dark";
    const char* window_geometry = "1600x1100";
    int listen_port = 9090;
    int start_fullscreen = 0;
    bool open_browser = true;
    bool suppress_banner = false;
};

// Where option reading writes: normal output and error messages.
struct console {
    std::FILE* out;
    std::FILE* err;
};

// parse_launch_options yields this when the run goes on to serving; any other value
// is the exit status the process ends with.
inline constexpr int options_ready = -1;

// Reads argv[1..argc-1] left to right into options. Help, version, theme listing,
// the screenshot export and usage errors print on io and return their exit status.
int parse_launch_options(int argc, char** argv, launch_options& options, const console& io);

// True only for an exact, case-sensitive catalogue name.
bool theme_is_known(const char* name);

// Writes the embedded capture to path and prints the confirmation. Returns the exit
// status: 0, or 1 when the file cannot be opened, written or closed (a partial file is
// removed then).
int export_screenshot(const char* path, const char* theme_name, const console& io);
