// A command interpreter that never returns, for tests/windows/ (run by tools/wine-tests):
// put in place of cmd.exe in a Wine prefix's system folder, it writes its whole command
// line, as UTF-8, to the file that TAPEOWL_STAND_IN_RECORD names, and then waits for ever,
// as cmd.exe does where the command prompt is disabled and nobody presses a key.
#include <windows.h>

#include <cwchar>

int wmain() {
    wchar_t record[MAX_PATH];
    wchar_t partial[MAX_PATH + 4];
    DWORD units = ::GetEnvironmentVariableW(L"TAPEOWL_STAND_IN_RECORD", record, MAX_PATH);
    if (units > 0 && units < MAX_PATH &&
        std::swprintf(partial, MAX_PATH + 4, L"%ls.tmp", record) > 0) {
        char text[32768 * 3];
        int bytes = ::WideCharToMultiByte(CP_UTF8, 0, ::GetCommandLineW(), -1, text, sizeof text,
                                          nullptr, nullptr);
        HANDLE file = ::CreateFileW(partial, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            DWORD written = 0;
            bool whole =
                bytes > 0 &&
                ::WriteFile(file, text, static_cast<DWORD>(bytes - 1), &written, nullptr) &&
                written == static_cast<DWORD>(bytes - 1);
            ::CloseHandle(file);
            // Renamed once whole, so that a reader never sees part of it.
            if (whole) {
                ::MoveFileExW(partial, record, MOVEFILE_REPLACE_EXISTING);
            }
        }
    }
    for (;;) {
        ::Sleep(INFINITE);
    }
}
