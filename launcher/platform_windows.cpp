// Windows Sockets 2, the command interpreter's start command, and the console, command
// line and file names in UTF-16.
#include "platform.h"

// winsock2.h first: windows.h on its own brings in the old Windows Sockets 1 header,
// whose declarations clash with version 2's.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <io.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>

namespace {

SOCKET os_socket(socket_handle socket) {
    return static_cast<SOCKET>(socket);
}

socket_handle handle_of(SOCKET socket) {
    return socket == INVALID_SOCKET ? no_socket : static_cast<socket_handle>(socket);
}

// Child processes (the command interpreter and the browser it starts) must not inherit
// our sockets, or the port stays taken after the launcher has ended. accept has no flag
// for that, and whether its socket takes the listener's attribute is not documented
// (reports differ), so the attribute is cleared on each connection.
void keep_to_ourselves(SOCKET socket) {
    ::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
}

} // namespace

int net_startup() {
    WSADATA description;
    return ::WSAStartup(MAKEWORD(2, 2), &description);
}

// Not inheritable from its creation on (Windows 7 SP1 and later): SetHandleInformation
// afterwards can fail silently where a layered service provider (a firewall, an
// antivirus program) stands between the program and the socket. socket() makes
// overlapped sockets; WSASocketW only when asked.
socket_handle net_open_tcp() {
    return handle_of(::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                  WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
}

void prepare_process() {}

// Started from Explorer, the program is the only process on its console; started from
// a Command Prompt or a script, the interpreter is there too. A console without a window
// (CREATE_NO_WINDOW, as front-ends, scripts and schedulers start console programs) has
// nobody to press a key, and input that is no console (redirected, or no console at
// all) cannot give an Enter: nothing waits then. A window that Windows Terminal keeps
// hidden still has a person in front of it, so visibility is not asked.
int end_after_failure(int status) {
    DWORD processes[2];
    HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode;
    if (::GetConsoleProcessList(processes, 2) != 1 || !::GetConsoleWindow() ||
        !::GetConsoleMode(input, &mode)) {
        return status;
    }
    std::fflush(stdout);
    console_write(stderr, "Press Enter to close this window.\n");
    // Line input hands over the line once Enter is pressed; without it, each key comes
    // alone and Enter as a carriage return. Closing the window ends the process here.
    wchar_t keys[256];
    DWORD count;
    while (::ReadConsoleW(input, keys, 256, &count, nullptr) && count > 0) {
        if (std::wmemchr(keys, L'\r', count) || std::wmemchr(keys, L'\n', count)) {
            break;
        }
    }
    return status;
}

void pause_ms(int ms) {
    ::Sleep(static_cast<DWORD>(ms));
}

// No option at all. SO_REUSEADDR would let a second live socket bind the port while we
// listen on it. SO_EXCLUSIVEADDRUSE keeps the port ours, but it also refuses the bind
// while connections we served wait in TIME_WAIT, so a quick restart would fail for
// minutes. With neither, Windows refuses a second listener yet ignores TIME_WAIT.
void net_allow_address_reuse(socket_handle) {}

int net_bind_loopback(socket_handle socket, int port) {
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    address.sin_addr.s_addr = htonl(0x7F000001);
    return ::bind(os_socket(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

int net_listen(socket_handle socket, int backlog) {
    return ::listen(os_socket(socket), backlog);
}

int net_local_port(socket_handle socket) {
    sockaddr_in address;
    int length = sizeof address;
    if (::getsockname(os_socket(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return -1;
    }
    return ntohs(address.sin_port);
}

// Windows Sockets keeps its error code apart from the C library's errno; describe the
// socket layer's own code. The system's text is in the user's language, so it is taken
// as UTF-16 and converted: the ANSI code page may not hold it.
const char* net_error_text(char* buffer, std::size_t size) {
    int code = ::WSAGetLastError();
    wchar_t text[512];
    DWORD units =
        ::FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                         static_cast<DWORD>(code), 0, text, sizeof text / sizeof(wchar_t), nullptr);
    // Without the line end and the full stop, Latin or ideographic (U+3002), the reason
    // ends the line as the C library's texts do.
    while (units > 0 && std::wcschr(L"\r\n .\u3002", text[units - 1])) {
        --units;
    }
    int bytes = units > 0 ? ::WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(units), buffer,
                                                  static_cast<int>(size) - 1, nullptr, nullptr)
                          : 0;
    if (bytes > 0) {
        buffer[bytes] = '\0';
    } else {
        std::snprintf(buffer, size, "socket error %d", code);
    }
    // FormatMessage sets its own code when it has no text; the failure stays readable.
    ::WSASetLastError(code);
    return buffer;
}

namespace {

struct bind_advice {
    int code;
    const char* format; // one %d, the port
};

// WSAEACCES: Hyper-V, WSL 2 and Docker have Windows reserve ranges of ports, which may
// change at every start, and binding one fails even on the loopback address with
// nothing listening there; the same code comes when another user's program listens on
// the port's wildcard address. WSAEADDRINUSE is what a second start of the player
// meets while the first still runs.
const bind_advice advice_table[] = {
    {WSAEACCES, "Port %d may be reserved by Windows, or in use by another user's program.\n"
                "Reserved ports: netsh interface ipv4 show excludedportrange protocol=tcp\n"
                "Ports in use: netstat -ano -p tcp\n"
                "Or try --port 0, which lets the system choose a free port.\n"},
    {WSAEADDRINUSE, "Port %d is already in use, perhaps by the player itself, still running in "
                    "another window.\n"
                    "Try --port 0, which lets the system choose a free port.\n"},
};

} // namespace

const char* net_bind_failure_advice(char* buffer, std::size_t size, int port) {
    buffer[0] = '\0';
    int code = ::WSAGetLastError();
    for (const bind_advice& advice : advice_table) {
        if (advice.code == code) {
            std::snprintf(buffer, size, advice.format, port);
        }
    }
    return buffer;
}

socket_handle net_accept(socket_handle listener) {
    SOCKET connection = ::accept(os_socket(listener), nullptr, nullptr);
    if (connection != INVALID_SOCKET) {
        keep_to_ourselves(connection);
    }
    return handle_of(connection);
}

void net_set_timeouts(socket_handle connection, int receive_ms, int send_ms) {
    DWORD receive = static_cast<DWORD>(receive_ms);
    DWORD send = static_cast<DWORD>(send_ms);
    ::setsockopt(os_socket(connection), SOL_SOCKET, SO_RCVTIMEO,
                 reinterpret_cast<const char*>(&receive), sizeof receive);
    ::setsockopt(os_socket(connection), SOL_SOCKET, SO_SNDTIMEO,
                 reinterpret_cast<const char*>(&send), sizeof send);
}

// Windows documents no inheritance of a listener's timeouts by accepted sockets, so
// every connection gets its own.
bool net_set_inherited_timeouts(socket_handle, int, int) {
    return false;
}

int net_receive(socket_handle connection, char* buffer, int capacity) {
    return ::recv(os_socket(connection), buffer, capacity, 0);
}

namespace {

// A blocking send on Windows takes the whole buffer or fails, so the send bound would
// cover all of it: for the 1.6 MB capture, a slow but steady reader would be cut off.
// At most 64 KiB per call, the bound means 64 KiB without progress.
constexpr std::uint32_t largest_send = 64 * 1024;

} // namespace

int net_send(socket_handle connection, const unsigned char* bytes, std::uint32_t count) {
    int length = static_cast<int>(count < largest_send ? count : largest_send);
    return ::send(os_socket(connection), reinterpret_cast<const char*>(bytes), length, 0);
}

// Windows keeps sending from memory: the responses are one range each, and net_send
// takes them in slices the send bound fits.
void net_send_from_own_file(const constant_range*, int) {}

int net_send_constant(socket_handle connection, const unsigned char* bytes, std::uint32_t count) {
    return net_send(connection, bytes, count);
}

bool net_input_waiting(socket_handle connection) {
    u_long waiting = 0;
    return ::ioctlsocket(os_socket(connection), FIONREAD, &waiting) != 0 || waiting > 0;
}

void net_shutdown_send(socket_handle connection) {
    ::shutdown(os_socket(connection), SD_SEND);
}

void net_close(socket_handle connection) {
    ::closesocket(os_socket(connection));
}

namespace {

// How long serving waits for the command interpreter that opens the browser.
constexpr DWORD opener_wait_ms = 3000;

} // namespace

// start "" "URL" through the command interpreter of the system folder, started here
// rather than through system(): /d keeps it from running the user's AutoRun commands
// first (their output would land in our console; a cls would wipe the banner), and the
// wait for it is bounded, since where the command prompt is disabled by policy it
// prints a notice and waits for a key. Serving then begins whether or not it has
// returned; it is left to run on our console, where the notice can be read and answered.
// The empty title keeps start from taking the quoted address for a window title. The
// address holds only fixed text, a port number and a catalogue theme name, so nothing
// in it reaches the command interpreter as syntax.
void launch_browser(const char* url) {
    wchar_t folder[MAX_PATH];
    UINT folder_units = ::GetSystemDirectoryW(folder, MAX_PATH);
    wchar_t address[256];
    if (folder_units == 0 || folder_units >= MAX_PATH ||
        ::MultiByteToWideChar(CP_UTF8, 0, url, -1, address, 256) <= 0) {
        return;
    }
    wchar_t interpreter[MAX_PATH + 16];
    wchar_t command[MAX_PATH + 512];
    if (std::swprintf(interpreter, MAX_PATH + 16, L"%ls\\cmd.exe", folder) < 0 ||
        std::swprintf(command, MAX_PATH + 512, L"\"%ls\" /d /c start \"\" \"%ls\"", interpreter,
                      address) < 0) {
        return;
    }
    STARTUPINFOW startup;
    std::memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION opener;
    if (!::CreateProcessW(interpreter, command, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                          &startup, &opener)) {
        return;
    }
    ::WaitForSingleObject(opener.hProcess, opener_wait_ms);
    ::CloseHandle(opener.hThread);
    ::CloseHandle(opener.hProcess);
}

// What a running process can still give up on Windows: the mitigation policies that
// SetProcessMitigationPolicy sets on the calling process (Windows 8 and later), and a
// job that holds no process but this one. Each step that the system refuses is left
// out, and nothing else changes.
//
// - Dynamic code prohibited: no page can be made executable, or executable code
//   writable, so injected bytes cannot become code.
// - Extension points disabled: no AppInit DLL, no window hook, no IME or legacy layered
//   Windows Sockets provider is loaded into the process from now on.
// - Strict handle checks: using a handle that is not valid ends the process instead of
//   failing, for good.
// - Image load: no DLL from a remote share, none with the low mandatory label (which
//   any sandboxed or downloaded-to-temporary writer may have given it).
//
// Child processes: the child process policy (ProcessChildProcessPolicy) is not one that
// SetProcessMitigationPolicy takes; the system sets it only when a process is created,
// from its parent's PROC_THREAD_ATTRIBUTE_CHILD_PROCESS_POLICY. Its effect on a running
// process comes from a job instead: in a job whose active process limit is 1 and that
// holds this process, every CreateProcess fails. The command interpreter that opened
// the browser was started before, outside the job, and is not held by it.
void restrict_to_serving() {
    PROCESS_MITIGATION_DYNAMIC_CODE_POLICY dynamic_code{};
    dynamic_code.ProhibitDynamicCode = 1;
    ::SetProcessMitigationPolicy(ProcessDynamicCodePolicy, &dynamic_code, sizeof dynamic_code);

    PROCESS_MITIGATION_EXTENSION_POINT_DISABLE_POLICY extension_points{};
    extension_points.DisableExtensionPoints = 1;
    ::SetProcessMitigationPolicy(ProcessExtensionPointDisablePolicy, &extension_points,
                                 sizeof extension_points);

    PROCESS_MITIGATION_STRICT_HANDLE_CHECK_POLICY handle_checks{};
    handle_checks.RaiseExceptionOnInvalidHandleReference = 1;
    handle_checks.HandleExceptionsPermanentlyEnabled = 1;
    ::SetProcessMitigationPolicy(ProcessStrictHandleCheckPolicy, &handle_checks,
                                 sizeof handle_checks);

    PROCESS_MITIGATION_IMAGE_LOAD_POLICY image_load{};
    image_load.NoRemoteImages = 1;
    image_load.NoLowMandatoryLabelImages = 1;
    ::SetProcessMitigationPolicy(ProcessImageLoadPolicy, &image_load, sizeof image_load);

    // The job's handle stays open for as long as the process runs.
    HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    if (!job) {
        return;
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
    std::memset(&limits, 0, sizeof limits);
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_ACTIVE_PROCESS;
    limits.BasicLimitInformation.ActiveProcessLimit = 1;
    if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits,
                                   sizeof limits) ||
        !::AssignProcessToJobObject(job, ::GetCurrentProcess())) {
        ::CloseHandle(job);
    }
}

// ---- Text in any language ------------------------------------------------------------
// The C runtime takes its argv and file names in the ANSI code page. The manifest makes
// that UTF-8 where Windows honours it (10 version 1903 on); elsewhere, and always to be
// sure, the arguments are taken as UTF-16 and files are opened by UTF-16 name.

namespace {

// Windows passes at most 32767 UTF-16 units on a command line. A unit takes at most
// three bytes of UTF-8 (a surrogate pair, two units, four), and each argument a NUL;
// there are at most half as many arguments as units, plus the program's name.
constexpr int command_line_units = 32768;
char argument_text[command_line_units * 4];
char* argument_list[command_line_units / 2 + 2];
// Per argument: false when its UTF-16 was not valid, so that its UTF-8 names something
// else than what was given.
bool argument_exact[command_line_units / 2 + 2];
int argument_count = 0;

// Whether text lies in the storage of an argument that was not valid UTF-16 (the value
// of --screenshot=FILE lies inside its argument).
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

wchar_t path_buffer[command_line_units];

// A path as UTF-16 in static storage, or nullptr when it is not valid UTF-8 or too long
// (then the C runtime's char interface, in the ANSI code page, is the only way left).
const wchar_t* wide_path(const char* path) {
    int units = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, path_buffer,
                                      command_line_units);
    return units > 0 ? path_buffer : nullptr;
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

namespace {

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
