// Command-line reading: one pass, left to right, driven by the option table.
#include "launch_options.h"

#include "embedded_assets.h"
#include "platform.h"
#include "player_version.h"
#include "theme_catalogue.h"

#include <cerrno>
#include <cstring>

// Turns the argument vector into a filled launch_options or an exit status. parse_launch_options
// looks up each argument in option_table, fetches the value in the way the row names, and hands
// both to apply, which changes the options or prints and ends the run. Options take effect as they
// are read, so a later one overrides an earlier one, and the first that yields a status stops the
// reading. Theme names are checked against THEME_NAMES, the same text that the help and the
// listing print.
const char THEME_NAMES[] = THEME_NAMES_TEXT;

namespace {

// A printf format: its single %s takes THEME_NAMES, so a literal percent sign added here must be
// doubled.
const char help_format[] =
    "Usage: tapeowl-bluefern22 [--theme NAME] [--geometry WxH] [--fullscreen]\n"
    "       [--screenshot FILE.png] [--port N] [--no-open] [--verbose|--quiet] [--version]\n"
    "Themes (" THEME_COUNT_TEXT "): %s\n"
    "List themes: tapeowl-bluefern22 --theme\n"
    "Self-contained: embeds the player, inherits browser codecs/drivers, no install needed.\n";

const char version_line[] = "bluefern22 " PLAYER_VERSION " (TAPE_OWL player-340, 340/340)\n";

enum class match { exact, prefix };

// Where an option finds its value.
enum class value_source { none, next_argument, rest_of_argument };

// What an option does, apart from how it is spelled: the rows for "--port N" and "--port=N" share
// one effect, so apply handles both forms alike.
enum class effect {
    help,
    version,
    theme,
    geometry,
    fullscreen,
    port,
    no_open,
    verbose,
    quiet,
    screenshot
};

// One accepted spelling. A prefix row's text ends in "=", so that its length is also where the
// value begins.
struct option_row {
    const char* text;
    match match_kind;
    value_source source;
    effect what;
    // Printed with status 2 when a next-argument value is missing; null for --theme,
    // whose missing value asks for the theme listing instead.
    const char* missing_message;
};

// Compared in this order; the first matching row decides.
const option_row option_table[] = {
    {"--help", match::exact, value_source::none, effect::help, nullptr},
    {"--version", match::exact, value_source::none, effect::version, nullptr},
    {"--theme", match::exact, value_source::next_argument, effect::theme, nullptr},
    {"--theme=", match::prefix, value_source::rest_of_argument, effect::theme, nullptr},
    {"--geometry", match::exact, value_source::next_argument, effect::geometry,
     "--geometry needs WxH\n"},
    {"--geometry=", match::prefix, value_source::rest_of_argument, effect::geometry, nullptr},
    {"--fullscreen", match::exact, value_source::none, effect::fullscreen, nullptr},
    {"--port", match::exact, value_source::next_argument, effect::port, "--port needs N\n"},
    {"--port=", match::prefix, value_source::rest_of_argument, effect::port, nullptr},
    {"--no-open", match::exact, value_source::none, effect::no_open, nullptr},
    {"--verbose", match::exact, value_source::none, effect::verbose, nullptr},
    {"--quiet", match::exact, value_source::none, effect::quiet, nullptr},
    {"--screenshot", match::exact, value_source::next_argument, effect::screenshot,
     "--screenshot needs FILE.png\n"},
    {"--screenshot=", match::prefix, value_source::rest_of_argument, effect::screenshot, nullptr},
};

// Exact rows compare the whole argument, so "--themes" is not taken for "--theme"; prefix rows
// compare only their own length. Returns null when no row matches.
const option_row* find_row(const char* argument) {
    for (const option_row& row : option_table) {
        bool matches = row.match_kind == match::exact
                           ? std::strcmp(argument, row.text) == 0
                           : std::strncmp(argument, row.text, std::strlen(row.text)) == 0;
        if (matches) {
            return &row;
        }
    }
    return nullptr;
}

int list_themes(const console& io) {
    console_printf(io.out, "%s\n", THEME_NAMES);
    return 0;
}

// Decimal digits only, 0 to 65535; anything else is refused rather than bound to some
// other port than the one the banner would name.
bool read_port(const char* text, int& port) {
    if (*text == '\0') {
        return false;
    }
    long value = 0;
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') {
            return false;
        }
        value = value * 10 + (*c - '0');
        // Tested after each digit, so value never exceeds 655359 and cannot overflow however long
        // the text is: "65536" passes as 6553 and is refused at its last digit. Leading zeros are
        // harmless: "0080" gives 80.
        if (value > 65535) {
            return false;
        }
    }
    // Stored only once the whole text has passed, so a refused one leaves the port as it was.
    port = static_cast<int>(value);
    return true;
}

// Applies one option. Returns options_ready to go on, or the exit status.
int apply(effect what, const char* value, launch_options& options, const console& io) {
    switch (what) {
    case effect::help:
        console_printf(io.out, help_format, THEME_NAMES);
        return 0;
    case effect::version:
        console_write(io.out, version_line);
        return 0;
    case effect::theme:
        if (!theme_is_known(value)) {
            console_printf(io.err, "invalid theme %s\nThemes (" THEME_COUNT_TEXT "): %s\n", value,
                           THEME_NAMES);
            return 2;
        }
        options.theme_name = value;
        return options_ready;
    case effect::geometry:
        options.window_geometry = value;
        return options_ready;
    case effect::fullscreen:
        options.start_fullscreen = 1;
        return options_ready;
    case effect::port:
        if (!read_port(value, options.listen_port)) {
            console_printf(io.err, "invalid port %s\n", value);
            return 2;
        }
        return options_ready;
    case effect::no_open:
        options.open_browser = false;
        return options_ready;
    case effect::verbose:
        options.suppress_banner = false;
        return options_ready;
    case effect::quiet:
        options.suppress_banner = true;
        return options_ready;
    case effect::screenshot:
        // Ends the run at once, so the confirmation names the theme read so far: a --theme after
        // --screenshot is never reached.
        return export_screenshot(value, options.theme_name, io);
    }
    return options_ready;
}

} // namespace

// Walks the blank-separated list entry by entry. Lengths are compared before bytes, so "github"
// does not match "github-dark", and memcmp stays inside both texts. An empty name is refused up
// front, since it could only equal an empty entry.
bool theme_is_known(const char* name) {
    std::size_t length = std::strlen(name);
    if (length == 0) {
        return false;
    }
    for (const char* start = THEME_NAMES;;) {
        const char* end = std::strchr(start, ' ');
        std::size_t entry_length = end ? static_cast<std::size_t>(end - start) : std::strlen(start);
        if (entry_length == length && std::memcmp(start, name, length) == 0) {
            return true;
        }
        if (!end) {
            return false;
        }
        start = end + 1;
    }
}

int parse_launch_options(int argc, char** argv, launch_options& options, const console& io) {
    for (int position = 1; position < argc; ++position) {
        const char* argument = argv[position];
        const option_row* row = find_row(argument);
        if (!row) {
            console_printf(io.err, "unknown option %s\n", argument);
            return 2;
        }
        const char* value = nullptr;
        if (row->source == value_source::rest_of_argument) {
            // For "--port=80" the row's text is 7 characters long, so value points at "80".
            // Nothing after the "=" gives an empty text, which the theme and port checks refuse.
            value = argument + std::strlen(row->text);
        } else if (row->source == value_source::next_argument) {
            bool missing = position + 1 >= argc;
            // Only --theme treats a following dash as a missing value: "--theme --quiet" lists the
            // themes and returns 0, while "--port --quiet" takes "--quiet" as the port and fails
            // with 2.
            if (row->what == effect::theme && !missing && argv[position + 1][0] == '-') {
                missing = true;
            }
            if (missing) {
                if (!row->missing_message) {
                    return list_themes(io);
                }
                console_write(io.err, row->missing_message);
                return 2;
            }
            // Steps over the value too, so that the loop does not read it as an option.
            value = argv[++position];
        }
        int status = apply(row->what, value, options, io);
        if (status != options_ready) {
            return status;
        }
    }
    return options_ready;
}

// Reports the failure the way perror does, on the console's error stream.
static int report_export_failure(const console& io) {
    console_printf(io.err, "screenshot: %s\n", std::strerror(errno));
    return 1;
}

int export_screenshot(const char* path, const char* theme_name, const console& io) {
    std::FILE* file = open_for_writing(path);
    if (!file) {
        return report_export_failure(io);
    }
    bool written =
        std::fwrite(SCREENSHOT_PNG, 1, sizeof SCREENSHOT_PNG, file) == sizeof SCREENSHOT_PNG;
    // Kept before fclose, which may set errno itself and hide why the write failed.
    int write_error = errno;
    // Closing flushes what stdio still buffers, so a full disk may show only here; the export
    // counts as done only if this succeeds too.
    bool closed = std::fclose(file) == 0;
    if (!written || !closed) {
        if (!written) {
            errno = write_error;
        }
        // Reported before the partial file is removed, because the message reads errno and the
        // removal could change it.
        report_export_failure(io);
        discard_partial_file(path);
        return 1;
    }
    console_printf(io.out, "screenshot: %s (embedded demo-playing capture, theme=%s)\n", path,
                   theme_name);
    return 0;
}
