// The few things the launcher needs from the operating system: TCP sockets on the
// loopback address, sending constant data from the executable's own file, a readable
// reason for the last socket failure, opening an address in the user's browser,
// giving up the rights that serving does not use, removing a half-written file, and
// text in any language on the console, in the arguments and in file names. One folder
// per platform, one file per concern, and CMake builds the files of the platform it
// builds for (platform-sources.cmake): posix/ (sockets.cpp, opener.cpp, process.cpp),
// with linux/ on Linux (own_file_send.cpp, sandbox.cpp) and on other POSIX systems
// posix/send_from_memory.cpp and posix/no_sandbox.cpp; windows/ (sockets.cpp,
// console.cpp, entry.cpp, opener.cpp, process.cpp, sandbox.cpp). Nothing else in the
// launcher knows which platform it runs on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

using socket_handle = std::uintptr_t;
inline constexpr socket_handle no_socket = ~socket_handle{0};

// Readies the process for whatever started it; called first, before any output, file
// or socket. A console stream that was closed is opened on the null device, so that no
// socket or file takes its descriptor and receives console text; a console write whose
// reader has gone, or a file write beyond the process's file size limit, then fails
// like any other write instead of ending the process.
void prepare_process();

// Called when the run fails before serving, after the failure is reported; returns
// status. On Windows, when the console window is the program's own (it was started from
// Explorer, not from a Command Prompt or a script) and its input comes from there, the
// window would close at once and take the message with it: the program asks for Enter
// first, and waits for it or for the window to close. In every other case (a console
// without a window included) it returns at once.
int end_after_failure(int status);

// Sleeps for about ms milliseconds.
void pause_ms(int ms);

// Starts the socket layer (Windows Sockets 2.2; nothing to do elsewhere). 0 on success.
int net_startup();

// A new IPv4 TCP socket, or no_socket. It is not inherited by child processes, so a
// browser started by the launcher never keeps the listening port open.
socket_handle net_open_tcp();

// Lets the listening port be bound again while old connections linger after a restart,
// without letting another program bind it while it is in use. Failure is harmless.
void net_allow_address_reuse(socket_handle socket);

// Binds to 127.0.0.1 on the low 16 bits of port (0 lets the system choose). 0 on success.
int net_bind_loopback(socket_handle socket, int port);

// 0 on success.
int net_listen(socket_handle socket, int backlog);

// The port the socket is bound to, or -1.
int net_local_port(socket_handle socket);

// The socket layer's own description of the last failed socket call, in UTF-8, written
// into buffer (always terminated); returns buffer. That call stays the last failure.
const char* net_error_text(char* buffer, std::size_t size);

// Lines of advice (each ending in "\n") for the last failed bind or listen on port,
// written into buffer; empty when there are none. Called right after net_error_text.
// Each platform reads its error as a kind of bind_advice.h, whose table has the texts.
const char* net_bind_failure_advice(char* buffer, std::size_t size, int port);

// Blocks until a connection arrives; no_socket on failure.
socket_handle net_accept(socket_handle listener);

// Bounds every later receive and send on the connection; 0 disables a bound.
void net_set_timeouts(socket_handle connection, int receive_ms, int send_ms);

// Gives every connection the listener accepts from now on the same bounds as
// net_set_timeouts, where the system lets accepted sockets inherit them from the
// listener; true then. False where each connection needs net_set_timeouts itself.
bool net_set_inherited_timeouts(socket_handle listener, int receive_ms, int send_ms);

// Bytes stored (1..capacity), 0 when the peer closed, negative on error or timeout.
int net_receive(socket_handle connection, char* buffer, int capacity);

// Bytes taken (> 0), or 0 / negative on failure. A peer that has gone away yields a
// failure, never a signal that ends the process. The system may hold back a last
// partial segment until the next send, net_shutdown_send or net_close.
int net_send(socket_handle connection, const unsigned char* bytes, std::uint32_t count);

// A range of constant data: bytes that stay unchanged for as long as the process runs.
struct constant_range {
    const unsigned char* bytes;
    std::uint32_t count;
};

// Lets net_send_constant take the given ranges of the program's own constant data
// straight from the program's executable file, where the system can: the file is opened
// once, each range is found in it and its bytes there are compared with those in memory.
// Where any step fails, or a later send from the file is refused, every send takes the
// bytes from memory from then on. At most four ranges; called once, before serving.
void net_send_from_own_file(const constant_range* ranges, int count);

// As net_send, for count bytes of constant data: bytes taken (> 0), or 0 / negative on
// failure. Where the system can, it sends them without a copy: from the executable's
// file (see net_send_from_own_file) or from the memory itself, which the peer may then
// read after the call has returned.
int net_send_constant(socket_handle connection, const unsigned char* bytes, std::uint32_t count);

// True when the peer has sent bytes that are not yet read (or the system cannot tell).
bool net_input_waiting(socket_handle connection);

// Sends FIN after what has been sent so far; the receiving side stays open.
void net_shutdown_send(socket_handle connection);

void net_close(socket_handle connection);

// Gives up, for the rest of the process's life, every right that serving does not use:
// afterwards the process can accept, receive, send (from the file or the pipe it already
// has, or from memory), close and sleep, and no longer open a file, start a program,
// make a socket or connect anywhere. Called once, after everything that serving needs
// is open and the browser has been started, right before the first accept. Where the
// system refuses a step, that step is left out and serving goes on as before.
void restrict_to_serving();

// Opens url in the user's default browser without waiting for the browser, and for the
// program that opens it at most a few seconds. Failures are ignored: serving starts
// whether or not a browser opened. The opener starts with the system's default signal
// dispositions, whatever prepare_process changed, with none of the program's sockets,
// and (where the system has a null device) writes to it rather than to the console.
void launch_browser(const char* url);

// Removes the file at path (UTF-8) after a failed write, unless it is a device or other
// special file that must never be deleted (such as /dev/full).
void discard_partial_file(const char* path);

// ---- Text in any language ------------------------------------------------------------
// The launcher's strings are UTF-8 throughout: arguments, paths and console text.

// The program proper (main.cpp for the player), given its arguments as UTF-8 whatever
// code page the system gives the C runtime; its result is the exit status. The system's
// entry point calls it: main where arguments are bytes already (POSIX systems). Windows
// programs built on this layer are linked with -municode and enter at wmain
// (windows/entry.cpp), which takes the arguments as the C runtime has split them, in
// UTF-16, and converts them into static storage.
int program_main(int argc, char** argv);

// Writes text (UTF-8) to stream, one of the program's console streams. A console is
// handed the text as UTF-16, so that it shows every character whatever its code page;
// a pipe or a file receives the bytes unchanged. Line ends are what the platform's
// console text uses (Windows: "\r\n").
void console_write(std::FILE* stream, const char* text);

// console_write of the text that format and the arguments make, as printf would.
[[gnu::format(printf, 2, 3)]] void console_printf(std::FILE* stream, const char* format, ...);

// Opens the file at path (UTF-8) for writing in binary mode, creating or emptying it;
// nullptr with errno set on failure, as std::fopen. A path that lies in an argument the
// system could not give as UTF-8 exactly (on Windows, one with an unpaired surrogate,
// which the conversion replaced with U+FFFD) names another file than the one given: it
// is refused with EILSEQ.
std::FILE* open_for_writing(const char* path);
