// The process's set-up and its end after a failure on Windows, and its sleeps.
#include "platform.h"

#include <windows.h>

#include <cstdio>
#include <cwchar>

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
