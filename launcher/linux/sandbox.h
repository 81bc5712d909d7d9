// The two layers of restrict_to_serving on Linux (linux/sandbox.cpp), each on its own,
// so that the unit tests can show what each of them refuses. Both need the process's
// no_new_privs flag set first; each returns true when the kernel put it in force.
#pragma once

// Landlock: a domain that grants no file-system access at all (and, where the kernel
// knows them, no TCP bind or connect, no abstract Unix socket and no signal outside).
bool deny_file_system_access();

// seccomp: only the serving loop's calls go through; any other call fails with EPERM,
// and a call of another architecture's table ends the process.
bool filter_system_calls();
