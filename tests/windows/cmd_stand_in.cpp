// A command interpreter that never returns, for tests/windows/ (run by tools/wine-tests):
// put in place of cmd.exe in a Wine prefix's system folder, it writes its whole command
// line, as UTF-8, to the file that TAPEOWL_STAND_IN_RECORD names, and then waits for ever,
// as cmd.exe does where the command prompt is disabled and nobody presses a key.
//
// Before that, where TAPEOWL_STAND_IN_HANDLES names a file, it writes there what it
// shares with the program that started it (the player, which waits for it meanwhile):
// for each of its handles that refers to an object one of the player's handles refers
// to, a line "shared VALUE TYPE NAMED ROLE" (the handle's value in this process, the
// object's type, "named" or "unnamed", and "standard" for a standard handle or "other");
// then "in-job 0" or "in-job 1", whether this process runs in a job. Objects that every
// process opens by name (registry keys, the window station) are shared by any two
// processes; an unnamed one (a socket, a pipe, a job) only passes by inheritance.
#include <windows.h>

#include <winternl.h>

#include <cstdint>
#include <cstdio>
#include <cwchar>

namespace {

// Handle values are multiples of 4; a process that starts with a few dozen has them all
// far below this bound.
constexpr std::uintptr_t highest_handle = 0x4000;
constexpr int object_type_information = 2;
constexpr int object_name_information = 1;

bool open_at_start[highest_handle / 4];
char listing[64 * 1024];

using compare_handles = BOOL(WINAPI*)(HANDLE, HANDLE);

// The UNICODE_STRING that NtQueryObject gives for handle and what, as UTF-8 in text
// (empty when there is none).
void object_text(HANDLE handle, int what, char* text, int size) {
    alignas(8) static unsigned char information[4096];
    ULONG length = 0;
    text[0] = '\0';
    if (::NtQueryObject(handle, static_cast<OBJECT_INFORMATION_CLASS>(what), information,
                        sizeof information, &length) != 0) {
        return;
    }
    // Both records begin with the UNICODE_STRING.
    const UNICODE_STRING* name = reinterpret_cast<const UNICODE_STRING*>(information);
    int bytes = name->Length > 0 ? ::WideCharToMultiByte(CP_UTF8, 0, name->Buffer,
                                                         name->Length / sizeof(wchar_t), text,
                                                         size - 1, nullptr, nullptr)
                                 : 0;
    text[bytes > 0 ? bytes : 0] = '\0';
    for (char* at = text; *at; ++at) {
        if (*at == ' ' || *at == '\n') {
            *at = '_';
        }
    }
}

bool standard(HANDLE handle) {
    return handle == ::GetStdHandle(STD_INPUT_HANDLE) ||
           handle == ::GetStdHandle(STD_OUTPUT_HANDLE) ||
           handle == ::GetStdHandle(STD_ERROR_HANDLE);
}

// Copies of the player's handles, taken once: comparing each of this process's handles
// with them asks the system far less than copying the player's for each.
HANDLE player_copies[highest_handle / 4];
int player_count = 0;

void copy_player_handles(HANDLE player) {
    for (std::uintptr_t value = 4; value < highest_handle; value += 4) {
        HANDLE copy = nullptr;
        if (::DuplicateHandle(player, reinterpret_cast<HANDLE>(value), ::GetCurrentProcess(), &copy,
                              0, FALSE, DUPLICATE_SAME_ACCESS)) {
            player_copies[player_count++] = copy;
        }
    }
}

// Whether own refers to an object that one of the player's handles refers to.
bool shared_with_player(HANDLE own, compare_handles same) {
    for (int i = 0; i < player_count; ++i) {
        if (same(player_copies[i], own)) {
            return true;
        }
    }
    return false;
}

// Writes text whole to a new file at path, by way of path.tmp, so that a reader never
// sees part of it.
void write_record(const wchar_t* path, const char* text, DWORD bytes) {
    wchar_t partial[MAX_PATH + 4];
    if (std::swprintf(partial, MAX_PATH + 4, L"%ls.tmp", path) <= 0) {
        return;
    }
    HANDLE file = ::CreateFileW(partial, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return;
    }
    DWORD written = 0;
    bool whole = ::WriteFile(file, text, bytes, &written, nullptr) && written == bytes;
    ::CloseHandle(file);
    if (whole) {
        ::MoveFileExW(partial, path, MOVEFILE_REPLACE_EXISTING);
    }
}

// Adds a line formatted by snprintf (written, its result) to the listing; false when it
// did not fit.
bool added(std::size_t& used, int written) {
    if (written < 0 || static_cast<std::size_t>(written) >= sizeof listing - used) {
        return false;
    }
    used += static_cast<std::size_t>(written);
    return true;
}

// Lists what this process shares with the player (see the top of the file); nothing
// when the player cannot be asked, so that the test sees no record rather than a
// wrong one.
void record_shared(const wchar_t* path) {
    // The handles it was started with, before it opens any of its own.
    for (std::uintptr_t value = 4; value < highest_handle; value += 4) {
        DWORD flags = 0;
        open_at_start[value / 4] = ::GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags);
    }
    compare_handles same = reinterpret_cast<compare_handles>(reinterpret_cast<void*>(
        ::GetProcAddress(::GetModuleHandleW(L"kernelbase.dll"), "CompareObjectHandles")));
    PROCESS_BASIC_INFORMATION basic;
    ULONG length = 0;
    if (!same || ::NtQueryInformationProcess(::GetCurrentProcess(), ProcessBasicInformation, &basic,
                                             sizeof basic, &length) != 0) {
        return;
    }
    HANDLE player = ::OpenProcess(PROCESS_DUP_HANDLE, FALSE,
                                  static_cast<DWORD>(basic.InheritedFromUniqueProcessId));
    if (!player) {
        return;
    }
    copy_player_handles(player);
    ::CloseHandle(player);
    std::size_t used = 0;
    for (std::uintptr_t value = 4; value < highest_handle; value += 4) {
        HANDLE own = reinterpret_cast<HANDLE>(value);
        if (!open_at_start[value / 4] || !shared_with_player(own, same)) {
            continue;
        }
        char type[64];
        char name[512];
        object_text(own, object_type_information, type, sizeof type);
        object_text(own, object_name_information, name, sizeof name);
        if (!added(used,
                   std::snprintf(listing + used, sizeof listing - used, "shared %llu %s %s %s\n",
                                 static_cast<unsigned long long>(value), type[0] ? type : "unknown",
                                 name[0] ? "named" : "unnamed",
                                 standard(own) ? "standard" : "other"))) {
            return;
        }
    }
    BOOL in_job = FALSE;
    ::IsProcessInJob(::GetCurrentProcess(), nullptr, &in_job);
    if (added(used, std::snprintf(listing + used, sizeof listing - used, "in-job %d\n",
                                  in_job ? 1 : 0))) {
        write_record(path, listing, static_cast<DWORD>(used));
    }
}

} // namespace

int wmain() {
    wchar_t path[MAX_PATH];
    DWORD units = ::GetEnvironmentVariableW(L"TAPEOWL_STAND_IN_HANDLES", path, MAX_PATH);
    if (units > 0 && units < MAX_PATH) {
        record_shared(path);
    }
    units = ::GetEnvironmentVariableW(L"TAPEOWL_STAND_IN_RECORD", path, MAX_PATH);
    if (units > 0 && units < MAX_PATH) {
        static char text[32768 * 3];
        int bytes = ::WideCharToMultiByte(CP_UTF8, 0, ::GetCommandLineW(), -1, text, sizeof text,
                                          nullptr, nullptr);
        if (bytes > 0) {
            write_record(path, text, static_cast<DWORD>(bytes - 1));
        }
    }
    for (;;) {
        ::Sleep(INFINITE);
    }
}
