// Reads arbitrary command lines: the input, split at NUL bytes, is the argument vector
// (argv[0] first). Output goes to the null device; the run happens in a scratch folder
// of its own, any '/' in an argument is turned into '_' so that an export can only
// write a file in that folder, and whatever an export wrote is removed after each run.
#include "launch_options.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <unistd.h>

namespace {

constexpr int most_arguments = 32;

std::FILE* null_out;
std::FILE* null_err;
char scratch[] = "/tmp/tapeowl-options-fuzz-XXXXXX";

void require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

void empty_scratch() {
    DIR* folder = opendir(".");
    require(folder != nullptr);
    while (dirent* entry = readdir(folder)) {
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            unlink(entry->d_name);
        }
    }
    closedir(folder);
}

void remove_scratch() {
    if (chdir(scratch) == 0) {
        empty_scratch();
    }
    require(chdir("/") == 0);
    rmdir(scratch);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    require(mkdtemp(scratch) != nullptr);
    require(chdir(scratch) == 0);
    std::atexit(remove_scratch);
    null_out = std::fopen("/dev/null", "w");
    null_err = std::fopen("/dev/null", "w");
    require(null_out && null_err);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // One heap block per argument, each exactly as long as its text, so that a read past
    // an argument's end is caught.
    char* argv[most_arguments + 1];
    int argc = 0;
    argv[argc++] = strdup("tapeowl-bluefern22");
    std::size_t start = 0;
    while (start < size && argc < most_arguments) {
        const void* nul = std::memchr(data + start, 0, size - start);
        std::size_t end =
            nul ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - data) : size;
        char* argument = static_cast<char*>(std::malloc(end - start + 1));
        std::memcpy(argument, data + start, end - start);
        argument[end - start] = '\0';
        for (char* c = argument; *c; ++c) {
            if (*c == '/') {
                *c = '_';
            }
        }
        argv[argc++] = argument;
        start = end + 1;
    }
    argv[argc] = nullptr;

    launch_options options;
    int status = parse_launch_options(argc, argv, options, console{null_out, null_err});
    require(status == options_ready || status == 0 || status == 1 || status == 2);
    if (status == options_ready) {
        require(theme_is_known(options.theme_name));
        require(options.listen_port >= 0 && options.listen_port <= 65535);
        require(options.start_fullscreen == 0 || options.start_fullscreen == 1);
    }

    empty_scratch();
    for (int i = 0; i < argc; ++i) {
        std::free(argv[i]);
    }
    return 0;
}
