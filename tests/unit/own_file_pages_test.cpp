// What the check of a range against the executable's own file leaves in the page tables:
// the pages that hold nothing but the range are given back (not present in
// /proc/self/pagemap), those that also hold bytes beside it stay (the check read them,
// and giving them back would drop what else lies there), and the random-access advice
// is taken back from every page that holds a byte of it (no "rr" in its mapping's
// VmFlags in /proc/self/smaps). Three ranges: one of whole pages, and two whose ends lie
// one byte into and one byte short of a page, each in a 64 KiB block of its own, so that
// no fault of one maps pages of another around it.
#include "platform.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr std::size_t block = 64 * 1024;

// Constant bytes in the executable's read-only segment, which maps its file unchanged
// (not all zero, so that they are data of the file).
constexpr unsigned char byte_at(std::size_t offset) {
    return offset % 61 == 0 ? static_cast<unsigned char>(offset % 251 + 1) : 0;
}
struct blocks {
    unsigned char bytes[6 * block];
};
constexpr blocks make_blocks() {
    blocks made{};
    for (std::size_t i = 0; i < sizeof made.bytes; i += 61) {
        made.bytes[i] = byte_at(i);
    }
    return made;
}
alignas(block) constexpr blocks constant_blocks = make_blocks();

// Whether the page at address is mapped into the process (bit 63 of its pagemap entry).
int present(std::uintptr_t address) {
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    std::uint64_t entry = 0;
    bool read = fd >= 0 && ::pread(fd, &entry, sizeof entry,
                                   static_cast<off_t>(address / page * sizeof entry)) ==
                               static_cast<ssize_t>(sizeof entry);
    if (fd >= 0) {
        ::close(fd);
    }
    return read ? static_cast<int>(entry >> 63) : -1;
}

// The VmFlags of the mapping that holds address, from /proc/self/smaps; "" if none.
std::string vm_flags(std::uintptr_t address) {
    std::FILE* smaps = std::fopen("/proc/self/smaps", "r");
    std::string flags;
    char line[512];
    bool inside = false;
    while (smaps && std::fgets(line, sizeof line, smaps)) {
        unsigned long from = 0;
        unsigned long to = 0;
        if (std::sscanf(line, "%lx-%lx ", &from, &to) == 2) {
            inside = address >= from && address < to;
        } else if (inside && std::strncmp(line, "VmFlags:", 8) == 0) {
            flags = line + 8;
        }
    }
    if (smaps) {
        std::fclose(smaps);
    }
    return flags;
}

struct range_case {
    std::size_t first; // offset into constant_blocks
    std::size_t count;
};

} // namespace

TEST(OwnFile, TheCheckGivesBackTheRangesOwnPagesAndTakesBackItsAdvice) {
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    ASSERT_LE(4 * page, block) << "a page of " << page << " bytes leaves no room for the cases";
    const range_case cases[] = {
        {1 * block, 3 * page},                // whole pages
        {3 * block + page + 1, 3 * page - 2}, // one byte into, one byte short of a page
        {5 * block + page - 1, 2 * page + 2}, // one byte short of, one byte into a page
    };
    constant_range ranges[3];
    for (int i = 0; i < 3; ++i) {
        ranges[i] = {constant_blocks.bytes + cases[i].first,
                     static_cast<std::uint32_t>(cases[i].count)};
    }
    net_send_from_own_file(ranges, 3);
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends), 0);
    int room = 1 << 20;
    ::setsockopt(ends[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    ::setsockopt(ends[1], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    static unsigned char received[4 * block];
    for (const range_case& c : cases) {
        // The first send from a range checks it against the file. What arrives is held
        // to the bytes as they were made: reading the range itself would map its pages.
        auto count = static_cast<std::uint32_t>(c.count);
        ASSERT_EQ(net_send_constant(static_cast<socket_handle>(ends[0]),
                                    constant_blocks.bytes + c.first, count),
                  static_cast<int>(count));
        ASSERT_EQ(::recv(ends[1], received, count, MSG_WAITALL), static_cast<ssize_t>(count));
        std::size_t wrong = 0;
        for (std::size_t i = 0; i < count; ++i) {
            wrong += received[i] != byte_at(c.first + i);
        }
        EXPECT_EQ(wrong, 0u);
    }
    ::close(ends[0]);
    ::close(ends[1]);

    for (const range_case& c : cases) {
        auto from = reinterpret_cast<std::uintptr_t>(constant_blocks.bytes) + c.first;
        auto to = from + c.count;
        for (std::uintptr_t at = from / page * page; at < to; at += page) {
            bool whole = at >= from && at + page <= to;
            EXPECT_EQ(present(at), whole ? 0 : 1)
                << "range at block offset " << c.first % block << ", its page at "
                << (at - from / page * page) / page << (whole ? " (only the range's)" : "");
            EXPECT_EQ(vm_flags(at).find(" rr"), std::string::npos)
                << "random-access advice left at range offset " << c.first % block;
        }
    }
}
