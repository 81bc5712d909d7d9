// Starts a program the way other programs start console programs, with a command line
// given unit for unit, and reports how it ended. For tests/windows/ (run by
// tools/wine-tests):
//
//   start-probe.exe WAY PROGRAM COMMAND-LINE WAIT-MS
//
// PROGRAM is a Windows path; COMMAND-LINE is the child's whole command line as UTF-16
// units, four hex digits each, so that it reaches CreateProcessW exactly as written
// (unpaired surrogates included), or @FILE, a file that holds those digits: a command
// line of the greatest length takes four times that in the probe's own. WAY is one of:
//
//   piped        on the probe's console, if any, with the probe's standard handles
//   no-window    CREATE_NO_WINDOW and no redirection: a console of its own, no window
//   detached     DETACHED_PROCESS and no redirection: no console at all
//   own-console  on the probe's console, which the probe leaves before the child runs:
//                the child is then alone on a console with a window, as a program
//                double-clicked in Explorer is
//   key-console  as own-console, with the console's input taken out of line mode first:
//                each key then comes alone, and Enter as a carriage return only, as on
//                a console whose program has turned line input off
//   read-console on the probe's console, with the console's own input and output as its
//                standard handles; once the child has ended, the probe prints what the
//                console's screen buffer holds: "cells WIDTH UNITS", UNITS being every
//                cell up to the last that is not blank, row after row, as UTF-16 units
//                of four hex digits
//
// The probe waits at most WAIT-MS for the child. Its status is the child's; when the
// child still runs then, the probe ends it and prints "still running" where it can,
// with status 124. Status 125 means the probe itself failed.
//
// When the environment names a file in TAPEOWL_START_PROBE_REPORT, the probe also writes
// there, line by line as it goes, what it did: that its own code runs, the child's id
// once CreateProcessW has answered, and how the child ended, with the times since the
// probe began and how long the child lived by the system's account. What a test compares
// (the status and the standard streams) stays the child's; the report tells a start
// that Wine ended before the probe ran (no report), one whose child never came to be
// (no id), and a child that ended by itself (its status and lifetime) apart.
#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>

namespace {

constexpr int probe_failed = 125;
constexpr int still_running = 124;

wchar_t command_line[32768];

// Four hex digits per unit; false on anything else or when it does not fit.
bool decode_units(const wchar_t* hex) {
    std::size_t length = std::wcslen(hex);
    if (length % 4 != 0 || length / 4 >= sizeof command_line / sizeof(wchar_t)) {
        return false;
    }
    for (std::size_t unit = 0; unit < length / 4; ++unit) {
        unsigned value = 0;
        for (std::size_t digit = 0; digit < 4; ++digit) {
            wchar_t c = hex[unit * 4 + digit];
            int nibble = c >= L'0' && c <= L'9'   ? c - L'0'
                         : c >= L'a' && c <= L'f' ? c - L'a' + 10
                         : c >= L'A' && c <= L'F' ? c - L'A' + 10
                                                  : -1;
            if (nibble < 0) {
                return false;
            }
            value = value * 16 + static_cast<unsigned>(nibble);
        }
        command_line[unit] = static_cast<wchar_t>(value);
    }
    command_line[length / 4] = L'\0';
    return true;
}

struct way {
    const wchar_t* name;
    DWORD flags;
    bool pass_handles;
    bool read_console;
    bool keys_alone;
};

const way ways[] = {
    {L"piped", 0, true, false, false},
    {L"no-window", CREATE_NO_WINDOW, false, false, false},
    {L"detached", DETACHED_PROCESS, false, false, false},
    {L"own-console", CREATE_SUSPENDED, false, false, false},
    {L"key-console", CREATE_SUSPENDED, false, false, true},
    {L"read-console", 0, true, true, false},
};

// The console's input or output (name CONIN$ or CONOUT$), as a handle a child inherits.
HANDLE open_console(const wchar_t* name) {
    SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
    return ::CreateFileW(name, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         &inherited, OPEN_EXISTING, 0, nullptr);
}

// The report file (TAPEOWL_START_PROBE_REPORT), or INVALID_HANDLE_VALUE for none.
HANDLE report_file = INVALID_HANDLE_VALUE;
ULONGLONG began_ms = 0;

void open_report() {
    wchar_t name[MAX_PATH];
    DWORD length = ::GetEnvironmentVariableW(L"TAPEOWL_START_PROBE_REPORT", name, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
        return;
    }
    report_file = ::CreateFileW(name, FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
}

// One line of the report, prefixed with the milliseconds since the probe began; written
// at once, so that what a probe that is ended meanwhile did still shows.
void report(const char* format, ...) {
    if (report_file == INVALID_HANDLE_VALUE) {
        return;
    }
    char line[512];
    int used = std::snprintf(line, sizeof line, "%llu ms: ", ::GetTickCount64() - began_ms);
    va_list arguments;
    va_start(arguments, format);
    int more = std::vsnprintf(line + used, sizeof line - used - 1, format, arguments);
    va_end(arguments);
    used = more < 0                                          ? used
           : used + more < static_cast<int>(sizeof line) - 2 ? used + more
                                                             : sizeof line - 2;
    line[used++] = '\n';
    DWORD written = 0;
    ::WriteFile(report_file, line, static_cast<DWORD>(used), &written, nullptr);
}

// How long the process lived, by the system's account of its creation and exit, in ms;
// -1 when the system does not say.
long long lifetime_ms(HANDLE process) {
    FILETIME created, exited, kernel, user;
    if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) {
        return -1;
    }
    auto ticks = [](const FILETIME& time) {
        return (static_cast<long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    };
    return (ticks(exited) - ticks(created)) / 10000;
}

wchar_t cells[1 << 20];

// Prints "cells WIDTH UNITS" for the screen buffer behind output (see read-console).
bool print_cells(HANDLE output) {
    CONSOLE_SCREEN_BUFFER_INFO screen;
    if (!::GetConsoleScreenBufferInfo(output, &screen)) {
        return false;
    }
    DWORD count = static_cast<DWORD>(screen.dwSize.X) * static_cast<DWORD>(screen.dwSize.Y);
    if (count > sizeof cells / sizeof(wchar_t)) {
        count = sizeof cells / sizeof(wchar_t);
    }
    DWORD read = 0;
    if (!::ReadConsoleOutputCharacterW(output, cells, count, COORD{0, 0}, &read)) {
        return false;
    }
    while (read > 0 && cells[read - 1] == L' ') {
        --read;
    }
    std::printf("cells %d ", screen.dwSize.X);
    for (DWORD i = 0; i < read; ++i) {
        std::printf("%04x", static_cast<unsigned>(cells[i]));
    }
    std::printf("\n");
    return true;
}

} // namespace

// The digits of COMMAND-LINE: the argument itself, or the file it names after '@';
// nullptr when that cannot be read.
const wchar_t* line_digits(const wchar_t* argument) {
    if (argument[0] != L'@') {
        return argument;
    }
    static char bytes[4 * 32768 + 1];
    static wchar_t digits[sizeof bytes];
    std::FILE* file = ::_wfopen(argument + 1, L"rb");
    if (!file) {
        return nullptr;
    }
    std::size_t got = std::fread(bytes, 1, sizeof bytes - 1, file);
    std::fclose(file);
    for (std::size_t i = 0; i < got; ++i) {
        digits[i] = static_cast<unsigned char>(bytes[i]);
    }
    digits[got] = L'\0';
    return digits;
}

int wmain(int argc, wchar_t** argv) {
    began_ms = ::GetTickCount64();
    open_report();
    report("probe runs");
    const way* chosen = nullptr;
    for (const way& candidate : ways) {
        if (argc == 5 && std::wcscmp(argv[1], candidate.name) == 0) {
            chosen = &candidate;
        }
    }
    const wchar_t* digits = chosen ? line_digits(argv[3]) : nullptr;
    if (!digits || !decode_units(digits)) {
        std::fputs("usage: start-probe WAY PROGRAM COMMAND-LINE-HEX WAIT-MS\n", stderr);
        return probe_failed;
    }
    STARTUPINFOW startup;
    std::memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    if (chosen->pass_handles) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
        startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    }
    HANDLE console_output = INVALID_HANDLE_VALUE;
    if (chosen->read_console) {
        console_output = open_console(L"CONOUT$");
        startup.hStdInput = open_console(L"CONIN$");
        startup.hStdOutput = console_output;
        startup.hStdError = console_output;
        if (console_output == INVALID_HANDLE_VALUE || startup.hStdInput == INVALID_HANDLE_VALUE) {
            std::fputs("start-probe: no console to read\n", stderr);
            return probe_failed;
        }
    }
    PROCESS_INFORMATION child;
    if (!::CreateProcessW(argv[2], command_line, nullptr, nullptr, chosen->pass_handles,
                          chosen->flags, nullptr, nullptr, &startup, &child)) {
        DWORD error = ::GetLastError();
        report("CreateProcessW failed: %lu", error);
        std::fprintf(stderr, "start-probe: CreateProcessW failed: %lu\n", error);
        return probe_failed;
    }
    report("child %lu created", child.dwProcessId);
    if (chosen->keys_alone) {
        // Echo needs line input, so both go.
        HANDLE input = open_console(L"CONIN$");
        DWORD mode = 0;
        if (input == INVALID_HANDLE_VALUE || !::GetConsoleMode(input, &mode) ||
            !::SetConsoleMode(input, mode & ~(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT))) {
            std::fputs("start-probe: the console's input mode cannot be set\n", stderr);
            ::TerminateProcess(child.hProcess, probe_failed);
            return probe_failed;
        }
        ::CloseHandle(input);
    }
    if (chosen->flags & CREATE_SUSPENDED) {
        std::fflush(stdout);
        ::FreeConsole();
        ::ResumeThread(child.hThread);
    }
    DWORD waited = ::WaitForSingleObject(child.hProcess, std::wcstoul(argv[4], nullptr, 10));
    DWORD status = probe_failed;
    if (waited == WAIT_TIMEOUT) {
        ::TerminateProcess(child.hProcess, still_running);
        ::WaitForSingleObject(child.hProcess, INFINITE);
        std::puts("still running");
        status = still_running;
    } else if (waited != WAIT_OBJECT_0 || !::GetExitCodeProcess(child.hProcess, &status)) {
        status = probe_failed;
    }
    report("child %lu ended: wait %lu, status %lu, lived %lld ms", child.dwProcessId, waited,
           status, lifetime_ms(child.hProcess));
    if (chosen->read_console && !print_cells(console_output)) {
        std::fputs("start-probe: the console's screen buffer cannot be read\n", stderr);
        status = probe_failed;
    }
    std::fflush(stdout);
    return static_cast<int>(status);
}
