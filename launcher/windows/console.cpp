// Text in any language on the Windows console and in the names of the files written.
#include "platform.h"
#include "windows/text.h"

#include <windows.h>

#include <io.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

wchar_t path_buffer[command_line_units];

// A path as UTF-16 in static storage, or nullptr when it is not valid UTF-8 or too long
// (then the C runtime's char interface, in the ANSI code page, is the only way left).
const wchar_t* wide_path(const char* path) {
    int units = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, path_buffer,
                                      command_line_units);
    return units > 0 ? path_buffer : nullptr;
}

// Large enough for any line the program prints: the longest argument is bounded by the
// command line (32767 UTF-16 units, at most 3 bytes of UTF-8 each).
char console_text[command_line_units * 4];

// The console's output handle behind stream, or nullptr when stream is a pipe, a file
// or the null device (GetConsoleMode fails on all of them).
HANDLE console_of(std::FILE* stream) {
    HANDLE handle = reinterpret_cast<HANDLE>(::_get_osfhandle(::_fileno(stream)));
    DWORD mode;
    return handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode) ? handle : nullptr;
}

// Writes UTF-8 text to the console as UTF-16, a piece at a time, with "\r\n" for "\n"
// as the C runtime's text mode writes it.
void write_console(HANDLE console, const char* text, int length) {
    wchar_t piece[1024];
    int filled = 0;
    auto flush = [&] {
        DWORD written;
        ::WriteConsoleW(console, piece, static_cast<DWORD>(filled), &written, nullptr);
        filled = 0;
    };
    int at = 0;
    while (at < length) {
        // One UTF-8 sequence at a time: its lead byte tells its length.
        unsigned char lead = static_cast<unsigned char>(text[at]);
        int bytes = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        if (bytes > length - at) {
            bytes = length - at;
        }
        // Room for the "\r" and what a (possibly malformed) sequence becomes.
        if (filled > static_cast<int>(sizeof piece / sizeof(wchar_t)) - 5) {
            flush();
        }
        if (text[at] == '\n') {
            piece[filled++] = L'\r';
        }
        int units = ::MultiByteToWideChar(CP_UTF8, 0, text + at, bytes, piece + filled, 4);
        filled += units > 0 ? units : 0;
        at += bytes;
    }
    if (filled > 0) {
        flush();
    }
}

} // namespace

void discard_partial_file(const char* path) {
    const wchar_t* wide = wide_path(path);
    DWORD attributes = wide ? ::GetFileAttributesW(wide) : ::GetFileAttributesA(path);
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0) {
        if (wide) {
            ::DeleteFileW(wide);
        } else {
            ::DeleteFileA(path);
        }
    }
}

void console_write(std::FILE* stream, const char* text) {
    HANDLE console = console_of(stream);
    if (!console) {
        std::fputs(text, stream);
        return;
    }
    // What the C runtime still holds for the stream goes first.
    std::fflush(stream);
    write_console(console, text, static_cast<int>(std::strlen(text)));
}

void console_printf(std::FILE* stream, const char* format, ...) {
    std::va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(console_text, sizeof console_text, format, arguments);
    va_end(arguments);
    console_write(stream, console_text);
}

std::FILE* open_for_writing(const char* path) {
    if (in_inexact_argument(path)) {
        errno = EILSEQ;
        return nullptr;
    }
    const wchar_t* wide = wide_path(path);
    return wide ? ::_wfopen(wide, L"wb") : std::fopen(path, "wb");
}
