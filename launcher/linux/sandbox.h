// The two layers of restrict_to_serving on Linux (linux/sandbox.cpp), each on its own,
// so that the unit tests can show what each of them refuses. Both need the process's
// no_new_privs flag set first; each returns true when the kernel put it in force.
#pragma once

#include <cstddef>
#include <cstdint>

// Landlock: a domain that grants no file-system access at all (and, where the kernel
// knows them, no TCP or UDP bind or peer, no Unix socket reached by its name or its
// abstract address, and no signal outside).
bool deny_file_system_access();

// seccomp: only the serving loop's calls go through; any other call fails with EPERM,
// and a call of another architecture's table ends the process.
bool filter_system_calls();

// Landlock's ruleset attributes as the kernel defines them, written out here so that
// older kernel headers build them too.
struct landlock_ruleset_attributes {
    std::uint64_t handled_access_fs;
    std::uint64_t handled_access_net; // from ABI version 4
    std::uint64_t scoped;             // from ABI version 6
};

// The attributes that handle every right of Landlock ABI version `version`, and the size
// of them that that version reads (deny_file_system_access asks the kernel its version).
std::size_t landlock_attributes_for(long version, landlock_ruleset_attributes& attributes);
