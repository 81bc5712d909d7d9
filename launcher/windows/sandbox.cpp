// Giving up the rights that serving does not use, on Windows.
#include "platform.h"

#include <windows.h>

#include <cstring>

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
