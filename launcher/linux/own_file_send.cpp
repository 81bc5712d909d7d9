// Sending the constant arrays without a copy on Linux: from the executable's own file
// with sendfile, or from memory through a pipe with vmsplice and splice.
#include "platform.h"
#include "posix/posix_socket.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// The pipe that carries pages of the constant arrays from vmsplice to splice, so that
// the socket takes the pages themselves instead of a copy. Opened at the first large
// send; closed after a failed splice left bytes in it, and opened again next time.
int constant_pipe[2] = {-1, -1};
std::uint32_t constant_pipe_capacity = 0;
bool constant_pipe_unavailable = false; // the system refused: plain sends from now on

void close_constant_pipe() {
    ::close(constant_pipe[0]);
    ::close(constant_pipe[1]);
    constant_pipe[0] = constant_pipe[1] = -1;
}

bool open_constant_pipe() {
    if (constant_pipe[0] >= 0) {
        return true;
    }
    if (constant_pipe_unavailable || ::pipe2(constant_pipe, O_CLOEXEC) != 0) {
        constant_pipe_unavailable = true;
        return false;
    }
    // Fewer rounds with a larger pipe; the system's default serves when it refuses.
    ::fcntl(constant_pipe[1], F_SETPIPE_SZ, 1 << 20);
    int capacity = ::fcntl(constant_pipe[1], F_GETPIPE_SZ);
    if (capacity <= 0) {
        close_constant_pipe();
        constant_pipe_unavailable = true;
        return false;
    }
    constant_pipe_capacity = static_cast<std::uint32_t>(capacity);
    return true;
}

// Bytes sent (> 0), -1 on a failed send, 0 when the system cannot splice at all.
int splice_constant(int fd, const unsigned char* bytes, std::uint32_t count) {
    iovec part;
    part.iov_base = const_cast<unsigned char*>(bytes);
    part.iov_len = count < constant_pipe_capacity ? count : constant_pipe_capacity;
    ssize_t taken;
    do {
        // The pipe is empty here, so it takes as much as it holds without waiting.
        taken = ::vmsplice(constant_pipe[1], &part, 1, SPLICE_F_NONBLOCK);
    } while (taken < 0 && errno == EINTR);
    if (taken <= 0) {
        close_constant_pipe();
        return 0;
    }
    ssize_t moved = 0;
    while (moved < taken) {
        // MORE, as with every send: the close pushes the last segment with the FIN.
        ssize_t out = ::splice(constant_pipe[0], nullptr, fd, nullptr,
                               static_cast<std::size_t>(taken - moved), SPLICE_F_MORE);
        if (out < 0 && errno == EINTR) {
            continue;
        }
        if (out <= 0) {
            // Refused before a byte moved: the socket cannot take spliced pages, or a
            // filter refuses the call (EPERM is what seccomp filters give by default).
            bool unsupported = moved == 0 && (errno == EINVAL || errno == ENOSYS || errno == EPERM);
            close_constant_pipe();
            return unsupported ? 0 : -1;
        }
        moved += out;
    }
    return static_cast<int>(taken);
}

// The executable's own file and where the constant ranges lie in it, so that sendfile
// takes their bytes from the page cache that already holds the file: no copy, and no
// page of the ranges stays mapped into the process for a send. -1 when the file could
// not be opened or a range not found, checked or sent from it: the memory serves then.
int own_file = -1;
struct file_range {
    const unsigned char* bytes;
    std::uint32_t count;
    off_t offset;
    bool read_only; // its pages map the file unchanged, and may be given back
    bool checked;   // the file's bytes were found equal to the memory's
};
file_range own_file_ranges[4];
int own_file_range_count = 0;

// For dl_iterate_phdr, which visits the program itself first: where range lies in the
// file, from the loaded segment that holds it whole (the bytes the file provides, not
// the zeroed tail of a segment). The load bias makes this hold for any position-
// independent executable, static or not.
int find_in_program(dl_phdr_info* info, std::size_t, void* data) {
    auto* range = static_cast<file_range*>(data);
    auto address = reinterpret_cast<std::uintptr_t>(range->bytes);
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& segment = info->dlpi_phdr[i];
        std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
        if (segment.p_type != PT_LOAD || address < start) {
            continue;
        }
        std::uintptr_t into = address - start;
        if (into <= segment.p_filesz && segment.p_filesz - into >= range->count) {
            range->offset = static_cast<off_t>(segment.p_offset + into);
            range->read_only = (segment.p_flags & PF_W) == 0;
            return 1;
        }
    }
    return 1;
}

// Gives the system advice on the pages of [from, to): all that hold a byte of it when
// outward, else only those that hold nothing else.
void advise_pages(const unsigned char* from, const unsigned char* to, int advice, bool outward) {
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    std::uintptr_t round_up = outward ? 0 : page - 1;
    std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(from) + round_up) & ~(page - 1);
    std::uintptr_t last =
        (reinterpret_cast<std::uintptr_t>(to) + (page - 1 - round_up)) & ~(page - 1);
    if (last > first) {
        ::madvise(reinterpret_cast<void*>(first), last - first, advice);
    }
}

// True when the file holds exactly the range's bytes at its offset. The comparison maps
// the range's pages into the process, where sends from the file never need them; in a
// read-only segment they map the file unchanged, so the pages compared are given back as
// it goes (from the start each time: a fault maps its neighbours too, behind it as well),
// without read-ahead into the page cache meanwhile, and the check adds no more than a
// slice to the memory the process holds.
bool file_holds(const file_range& range) {
    static unsigned char buffer[64 * 1024];
    const unsigned char* end = range.bytes + range.count;
    if (range.read_only) {
        advise_pages(range.bytes, end, MADV_RANDOM, true);
    }
    bool same = true;
    for (std::uint32_t done = 0; same && done < range.count;) {
        std::uint32_t left = range.count - done;
        std::size_t wanted = left < sizeof buffer ? left : sizeof buffer;
        ssize_t got = ::pread(own_file, buffer, wanted, range.offset + done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        same =
            got > 0 && std::memcmp(buffer, range.bytes + done, static_cast<std::size_t>(got)) == 0;
        done += same ? static_cast<std::uint32_t>(got) : 0;
        if (range.read_only) {
            advise_pages(range.bytes, range.bytes + done, MADV_DONTNEED, false);
        }
    }
    if (range.read_only) {
        advise_pages(range.bytes, end, MADV_NORMAL, true);
    }
    return same;
}

void close_own_file() {
    if (own_file >= 0) {
        ::close(own_file);
    }
    own_file = -1;
    own_file_range_count = 0;
}

bool open_own_file(const constant_range* ranges, int count) {
    if (count > static_cast<int>(sizeof own_file_ranges / sizeof *own_file_ranges)) {
        return false;
    }
    own_file = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (own_file < 0) {
        return false;
    }
    for (int i = 0; i < count; ++i) {
        file_range range{ranges[i].bytes, ranges[i].count, -1, false, false};
        ::dl_iterate_phdr(find_in_program, &range);
        if (range.offset < 0) {
            return false;
        }
        own_file_ranges[i] = range;
    }
    own_file_range_count = count;
    return true;
}

// Bytes sent (> 0) or -1 on a failed send, from the file when a range holds the bytes
// whole; 0 when none does, or the file cannot serve: then nothing is sent from it again.
int send_from_own_file(int fd, const unsigned char* bytes, std::uint32_t count) {
    for (int i = 0; i < own_file_range_count; ++i) {
        file_range& range = own_file_ranges[i];
        if (bytes < range.bytes || bytes - range.bytes > range.count ||
            range.count - static_cast<std::uint32_t>(bytes - range.bytes) < count) {
            continue;
        }
        // Checked at its first send rather than at start-up, so that the first page
        // does not wait for the capture's comparison.
        if (!range.checked && !(range.checked = file_holds(range))) {
            close_own_file();
            return 0;
        }
        off_t offset = range.offset + (bytes - range.bytes);
        ssize_t sent;
        do {
            // One call for all that is left: the system moves the file's pages to the
            // socket in rounds, and each round waits at most the send bound.
            sent = ::sendfile(fd, own_file, &offset, count);
        } while (sent < 0 && errno == EINTR);
        if (sent < 0 &&
            (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EPERM)) {
            // This file system cannot send from files, or a filter refuses the call.
            close_own_file();
            return 0;
        }
        return static_cast<int>(sent);
    }
    return 0;
}

} // namespace

void net_send_from_own_file(const constant_range* ranges, int count) {
    if (!open_own_file(ranges, count)) {
        close_own_file();
    }
}

int net_send_constant(socket_handle connection, const unsigned char* bytes, std::uint32_t count) {
    if (own_file >= 0) {
        int sent = send_from_own_file(fd_of(connection), bytes, count);
        if (sent != 0) {
            return sent;
        }
    }
    if (open_constant_pipe()) {
        int sent = splice_constant(fd_of(connection), bytes, count);
        if (sent != 0) {
            return sent;
        }
        constant_pipe_unavailable = true;
    }
    return net_send(connection, bytes, count);
}
