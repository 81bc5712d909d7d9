// Opening an address in the user's browser on Windows: the command interpreter's start.
#include "platform.h"

#include <windows.h>

#include <cstring>
#include <cwchar>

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
