// The entry point on Windows: the arguments as the C runtime splits them, in UTF-16,
// converted into UTF-8 in static storage for program_main.
#include "platform.h"
#include "windows/text.h"

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// A unit of the command line (command_line_units) takes at most three bytes of UTF-8
// (a surrogate pair, two units, four), and each argument a NUL; there are at most half
// as many arguments as units, plus the program's name.
char argument_text[command_line_units * 4];
char* argument_list[command_line_units / 2 + 2];
// Per argument: false when its UTF-16 was not valid, so that its UTF-8 names something
// else than what was given.
bool argument_exact[command_line_units / 2 + 2];
int argument_count = 0;

} // namespace

bool in_inexact_argument(const char* text) {
    std::uintptr_t at = reinterpret_cast<std::uintptr_t>(text);
    for (int i = 0; i < argument_count; ++i) {
        std::uintptr_t start = reinterpret_cast<std::uintptr_t>(argument_list[i]);
        if (!argument_exact[i] && at >= start && at <= start + std::strlen(argument_list[i])) {
            return true;
        }
    }
    return false;
}

// The C runtime enters here (the programs are linked with -municode) with the command
// line split by its own rules, the ones every other program's arguments follow;
// CommandLineToArgvW's are older and read doubled quotes differently. An argument that
// is not valid UTF-16 (an unpaired surrogate) is converted with U+FFFD in its place,
// so that it can still be shown, and remembered as such.
extern "C" int wmain(int argc, wchar_t** argv) {
    if (argc < 1 || argc >= static_cast<int>(sizeof argument_list / sizeof(char*))) {
        console_write(stderr, "command line too long\n");
        return 2;
    }
    char* next = argument_text;
    int room = static_cast<int>(sizeof argument_text);
    for (int i = 0; i < argc; ++i) {
        int bytes = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, argv[i], -1, next, room,
                                          nullptr, nullptr);
        argument_exact[i] = bytes > 0;
        if (bytes <= 0) {
            bytes = ::WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, next, room, nullptr, nullptr);
        }
        if (bytes <= 0) {
            console_write(stderr, "command line too long\n");
            return 2;
        }
        argument_list[i] = next;
        next += bytes;
        room -= bytes;
    }
    argument_list[argc] = nullptr;
    argument_count = argc;
    return program_main(argc, argument_list);
}
