// What the Windows files of the platform layer share about text in any language.
//
// The C runtime takes its argv and file names in the ANSI code page. The manifest makes
// that UTF-8 where Windows honours it (10 version 1903 on); elsewhere, and always to be
// sure, the arguments are taken as UTF-16 and files are opened by UTF-16 name.
#pragma once

// Windows passes at most 32767 UTF-16 units on a command line; the buffers that hold
// an argument or a line made of one are sized from it.
inline constexpr int command_line_units = 32768;

// Whether text lies in the storage of an argument that was not valid UTF-16 (the value
// of --screenshot=FILE lies inside its argument). The arguments live in entry.cpp.
bool in_inexact_argument(const char* text);
