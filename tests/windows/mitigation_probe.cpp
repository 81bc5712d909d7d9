// Reads back what the player gave up once it serves. For tests/windows/ (run by
// tools/wine-tests):
//
//   mitigation-probe.exe PROGRAM BEFORE_PORT LAST_LINE
//
// Starts PROGRAM (a Windows path to the player) with --no-open --port 0, reads the port
// from its banner (the number after BEFORE_PORT, once LAST_LINE has come: the test takes
// both from its table of what the program prints), takes one response from it (the
// player restricts itself before its first accept, so from then on its restrictions
// hold) and reads the player's mitigation policies back with GetProcessMitigationPolicy,
// and whether it is in a job. To tell which of them the system answers at all, the probe
// restricts itself as the player does and reads its own back too. Prints "served BYTES",
// then one line per policy, "NAME PLAYER SELF", each 1 (set), 0 (not set) or - (no
// answer: the call failed or left the buffer as it was); for the job, SELF is whether
// the probe was in one before. The probe's own restriction goes through recorders at
// its import table (the calls are made through these pointers, which the recorders
// pass on to), so that what the player asks for shows where Wine answers nothing: one
// line "asked ..." per call, in order, before the read-back.
// Ends the player. Status 0 when every step worked, 125 when one failed.
#include <winsock2.h>

#include <windows.h>

#include "platform.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>

namespace {

constexpr int probe_failed = 125;

struct policy_row {
    const char* name;
    PROCESS_MITIGATION_POLICY policy;
    DWORD flags;      // the bits of the policy's Flags that the player sets
    std::size_t size; // of the policy's structure
};

// Bit 0 and 1 of each structure's Flags, in the order of its fields.
const policy_row rows[] = {
    {"dynamic-code", ProcessDynamicCodePolicy, 0x1, // ProhibitDynamicCode
     sizeof(PROCESS_MITIGATION_DYNAMIC_CODE_POLICY)},
    {"extension-points", ProcessExtensionPointDisablePolicy, 0x1, // DisableExtensionPoints
     sizeof(PROCESS_MITIGATION_EXTENSION_POINT_DISABLE_POLICY)},
    {"strict-handles", ProcessStrictHandleCheckPolicy, 0x3, // raise, permanently enabled
     sizeof(PROCESS_MITIGATION_STRICT_HANDLE_CHECK_POLICY)},
    {"image-load", ProcessImageLoadPolicy, 0x3, // no remote, no low mandatory label
     sizeof(PROCESS_MITIGATION_IMAGE_LOAD_POLICY)},
};

// '1', '0' or '-' for the policy of process.
char read_back(HANDLE process, const policy_row& row) {
    DWORD flags = 0xA5A5A5A5;
    if (!::GetProcessMitigationPolicy(process, row.policy, &flags, sizeof flags) ||
        flags == 0xA5A5A5A5) {
        return '-';
    }
    return (flags & row.flags) == row.flags ? '1' : '0';
}

char in_job(HANDLE process) {
    BOOL inside = FALSE;
    return ::IsProcessInJob(process, nullptr, &inside) ? (inside ? '1' : '0') : '-';
}

// The port in the banner's address, once the banner is complete; 0 before.
int banner_port(const char* text, const char* before_port, const char* last_line) {
    const char* address = std::strstr(text, before_port);
    if (!address || !std::strstr(text, last_line)) {
        return 0;
    }
    int port = 0;
    std::sscanf(address + std::strlen(before_port), "%d", &port);
    return port;
}

// Bytes of one response to GET / from 127.0.0.1:port, or -1.
long take_response(int port) {
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    address.sin_addr.s_addr = htonl(0x7F000001);
    if (s == INVALID_SOCKET ||
        ::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return -1;
    }
    const char request[] = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ::send(s, request, sizeof request - 1, 0);
    long total = 0;
    char buffer[16384];
    for (int got; (got = ::recv(s, buffer, sizeof buffer, 0)) > 0;) {
        total += got;
    }
    ::closesocket(s);
    return total;
}

wchar_t command[32768];

// The import table's pointers that the restriction calls through.
using set_policy_call = decltype(&::SetProcessMitigationPolicy);
using set_job_call = decltype(&::SetInformationJobObject);
using assign_call = decltype(&::AssignProcessToJobObject);
using close_call = decltype(&::CloseHandle);

} // namespace

extern "C" {
extern set_policy_call __imp_SetProcessMitigationPolicy;
extern set_job_call __imp_SetInformationJobObject;
extern assign_call __imp_AssignProcessToJobObject;
extern close_call __imp_CloseHandle;
}

namespace {

set_policy_call real_set_policy;
set_job_call real_set_job;
assign_call real_assign;
close_call real_close;
HANDLE recorded_job = nullptr;

void record(const char* format, ...) __attribute__((format(printf, 1, 2)));
void record(const char* format, ...) {
    char line[128];
    va_list values;
    va_start(values, format);
    std::vsnprintf(line, sizeof line, format, values);
    va_end(values);
    std::printf("asked %s\n", line);
}

BOOL WINAPI record_policy(PROCESS_MITIGATION_POLICY policy, PVOID buffer, SIZE_T size) {
    const policy_row* found = nullptr;
    for (const policy_row& row : rows) {
        found = row.policy == policy ? &row : found;
    }
    DWORD flags = 0;
    std::memcpy(&flags, buffer, size < sizeof flags ? size : sizeof flags);
    record("policy %s 0x%lx %s", found ? found->name : "other", static_cast<unsigned long>(flags),
           found && found->size == size ? "whole" : "cut");
    return real_set_policy(policy, buffer, size);
}

BOOL WINAPI record_job(HANDLE job, JOBOBJECTINFOCLASS kind, LPVOID buffer, DWORD size) {
    recorded_job = job;
    if (kind == JobObjectExtendedLimitInformation &&
        size == sizeof(JOBOBJECT_EXTENDED_LIMIT_INFORMATION)) {
        const auto* limits = static_cast<const JOBOBJECT_EXTENDED_LIMIT_INFORMATION*>(buffer);
        record("job-limits extended 0x%lx %lu",
               static_cast<unsigned long>(limits->BasicLimitInformation.LimitFlags),
               static_cast<unsigned long>(limits->BasicLimitInformation.ActiveProcessLimit));
    } else {
        record("job-limits class %d size %lu", static_cast<int>(kind),
               static_cast<unsigned long>(size));
    }
    return real_set_job(job, kind, buffer, size);
}

BOOL WINAPI record_assign(HANDLE job, HANDLE process) {
    record("job-assign %s %s", job == recorded_job ? "that-job" : "another-job",
           ::GetProcessId(process) == ::GetCurrentProcessId() ? "this-process" : "another-process");
    return real_assign(job, process);
}

BOOL WINAPI record_close(HANDLE handle) {
    if (handle && handle == recorded_job) {
        record("job-close");
    }
    return real_close(handle);
}

// Points slot at recorder, keeping the real call in real.
template <typename call> bool redirect(call& slot, call recorder, call& real) {
    DWORD was;
    if (!::VirtualProtect(&slot, sizeof slot, PAGE_READWRITE, &was)) {
        return false;
    }
    real = slot;
    slot = recorder;
    ::VirtualProtect(&slot, sizeof slot, was, &was);
    return true;
}

bool record_restriction() {
    return redirect(__imp_SetProcessMitigationPolicy, record_policy, real_set_policy) &&
           redirect(__imp_SetInformationJobObject, record_job, real_set_job) &&
           redirect(__imp_AssignProcessToJobObject, record_assign, real_assign) &&
           redirect(__imp_CloseHandle, record_close, real_close);
}

} // namespace

// Entered through the platform layer's wmain, which gives the arguments as UTF-8.
int program_main(int argc, char** argv) {
    WSADATA sockets;
    static wchar_t program[32768];
    if (argc != 4 || ::WSAStartup(MAKEWORD(2, 2), &sockets) != 0 ||
        ::MultiByteToWideChar(CP_UTF8, 0, argv[1], -1, program, 32768) == 0 ||
        std::swprintf(command, 32768, L"\"%ls\" --no-open --port 0", program) < 0) {
        return probe_failed;
    }
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE reader;
    HANDLE writer;
    if (!::CreatePipe(&reader, &writer, &inheritable, 0)) {
        return probe_failed;
    }
    ::SetHandleInformation(reader, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup;
    std::memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = writer;
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION player;
    if (!::CreateProcessW(program, command, nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                          &player)) {
        return probe_failed;
    }
    ::CloseHandle(writer);

    static char banner[4096];
    DWORD filled = 0;
    int port = 0;
    for (DWORD got;
         port == 0 && filled < sizeof banner - 1 &&
         ::ReadFile(reader, banner + filled, sizeof banner - 1 - filled, &got, nullptr) &&
         got > 0;) {
        filled += got;
        banner[filled] = '\0';
        port = banner_port(banner, argv[2], argv[3]);
    }
    long served = port > 0 ? take_response(port) : -1;
    std::printf("served %ld\n", served);

    char self_in_job = in_job(::GetCurrentProcess());
    // The player's own restriction, so that the probe's read-back shows which of the
    // same policies the system answers for at all.
    bool recorded = record_restriction();
    restrict_to_serving();
    std::fflush(stdout);
    for (const policy_row& row : rows) {
        std::printf("%s %c %c\n", row.name, read_back(player.hProcess, row),
                    read_back(::GetCurrentProcess(), row));
    }
    std::printf("job %c %c\n", in_job(player.hProcess), self_in_job);
    std::fflush(stdout);

    ::TerminateProcess(player.hProcess, 0);
    ::WaitForSingleObject(player.hProcess, 10000);
    return served > 0 && recorded ? 0 : probe_failed;
}
