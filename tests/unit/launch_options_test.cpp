// The option table: command lines with what they print, where, and the status.
#include "embedded_assets.h"
#include "launch_options.h"
#include "theme_catalogue.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// From the catalogue file, not from the program: the texts below hold the program's lists
// to their source.
const std::string names = catalogue_theme_list();
// Built from the catalogue's own count and list, so a theme added there changes the expected help
// and error texts too. Objects at namespace scope in one file are initialised from top to bottom:
// names has to come before this line, and this line before help_text and the tables, which copy
// the finished strings.
const std::string themes_line =
    "Themes (" + std::to_string(catalogue_theme_names().size()) + "): " + names;
const std::string help_text =
    "Usage: tapeowl-bluefern22 [--theme NAME] [--geometry WxH] [--fullscreen]\n"
    "       [--screenshot FILE.png] [--port N] [--no-open] [--verbose|--quiet] [--version]\n" +
    themes_line +
    "\nList themes: tapeowl-bluefern22 --theme\n"
    "Self-contained: embeds the player, inherits browser codecs/drivers, no install needed.\n";
const std::string version_text = "bluefern22 1.0.0 (TAPE_OWL player-340, 340/340)\n";
// What --theme prints when it has no value. The rows below fix when that is: at the end of the
// line or before a word that starts with a dash, as in --theme -x. An empty word does count as a
// value and is refused as a theme.
const std::string listing = names + "\n";

// The value goes in unquoted and untrimmed, so an empty one gives "invalid theme " with its
// trailing space, and "nord " keeps its own.
std::string invalid_theme(const std::string& value) {
    return "invalid theme " + value + "\n" + themes_line + "\n";
}

// Captures both streams of one parse.
struct parse_result {
    // Either options_ready, when the record is to be used, or the exit status: 0 after a text or
    // an export, 1 for a failed export, 2 for a command line that was refused.
    int status;
    std::string out;
    std::string err;
    launch_options options;
};

// The record points into the arguments, so the caller keeps them alive while it looks.
parse_result parse(std::vector<std::string>& args) {
    static char program[] = "tapeowl-bluefern22";
    std::vector<char*> argv{program};
    for (std::string& arg : args) {
        // No copy is made: the parser sees the string's own buffer. A short string may keep its
        // characters inside the string object, so growing or moving args after the parse would
        // leave the record's pointers dangling.
        argv.push_back(arg.data());
    }
    // Ends the array the way main's argv ends, and is not counted. For {"--theme", "nord"} the
    // parser gets an argc of 3 and an array of four entries.
    argv.push_back(nullptr);

    char* out_text = nullptr;
    char* err_text = nullptr;
    std::size_t out_size = 0;
    std::size_t err_size = 0;
    // These streams write to memory that grows as needed. The text pointer and the size are
    // dependable only after a flush or a close, which is why both streams are closed before either
    // is read.
    std::FILE* out = open_memstream(&out_text, &out_size);
    std::FILE* err = open_memstream(&err_text, &err_size);
    parse_result result{};
    result.status = parse_launch_options(static_cast<int>(args.size()) + 1, argv.data(),
                                         result.options, {out, err});
    std::fclose(out);
    std::fclose(err);
    // The length comes from the stream, not from a search for a NUL, so a stray NUL in the output
    // would show up as a difference.
    result.out.assign(out_text, out_size);
    result.err.assign(err_text, err_size);
    // A memory stream leaves its buffer to the caller, and closing the stream does not release it.
    std::free(out_text);
    std::free(err_text);
    return result;
}

// The arguments, bracketed so that empty and blank ones show.
std::string command_line(const std::vector<std::string>& args) {
    std::string line;
    for (const std::string& arg : args) {
        // For example, {"--theme", ""} becomes "[--theme] [] ".
        line += "[" + arg + "] ";
    }
    return line;
}

// Both streams are compared whole, so an empty string is a demand too: that stream must stay
// silent. The arguments leave out the program name, which parse puts in front.
struct ending_case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
};

// Command lines that end the process while the options are read.
const std::vector<ending_case> ending_cases = {
    {{"--help"}, 0, help_text, ""},
    {{"--help", "--bogus"}, 0, help_text, ""},
    {{"--version"}, 0, version_text, ""},
    {{"--version", "--help"}, 0, version_text, ""},
    {{"--theme"}, 0, listing, ""},
    {{"--theme", "--help"}, 0, listing, ""},
    {{"--theme", "-x"}, 0, listing, ""},
    {{"--theme", ""}, 2, "", invalid_theme("")},
    {{"--theme="}, 2, "", invalid_theme("")},
    {{"--theme", "Nord"}, 2, "", invalid_theme("Nord")},
    {{"--theme", "github"}, 2, "", invalid_theme("github")},
    {{"--theme=nord "}, 2, "", invalid_theme("nord ")},
    {{"--theme=xnord"}, 2, "", invalid_theme("xnord")},
    {{"--theme=nord", "--theme=bogus"}, 2, "", invalid_theme("bogus")},
    {{"--theme", "nord", "extra"}, 2, "", "unknown option extra\n"},
    {{"nord"}, 2, "", "unknown option nord\n"},
    {{"--bogus", "--help"}, 2, "", "unknown option --bogus\n"},
    {{"-"}, 2, "", "unknown option -\n"},
    {{"--"}, 2, "", "unknown option --\n"},
    {{""}, 2, "", "unknown option \n"},
    {{"--themes"}, 2, "", "unknown option --themes\n"},
    {{"--help=x"}, 2, "", "unknown option --help=x\n"},
    {{"--geometry"}, 2, "", "--geometry needs WxH\n"},
    {{"--port"}, 2, "", "--port needs N\n"},
    {{"--screenshot"}, 2, "", "--screenshot needs FILE.png\n"},
    {{"--port", "80abc"}, 2, "", "invalid port 80abc\n"},
    {{"--port="}, 2, "", "invalid port \n"},
    {{"--port=abc"}, 2, "", "invalid port abc\n"},
    {{"--port=+80"}, 2, "", "invalid port +80\n"},
    {{"--port=-1"}, 2, "", "invalid port -1\n"},
    {{"--port", " 80"}, 2, "", "invalid port  80\n"},
    {{"--port=65536"}, 2, "", "invalid port 65536\n"},
    {{"--port=99999999999999999999"}, 2, "", "invalid port 99999999999999999999\n"},
    {{"--port", "--quiet"}, 2, "", "invalid port --quiet\n"},
    {{"--quiet", "--bogus"}, 2, "", "unknown option --bogus\n"},
};

TEST(OptionTable, CommandLinesThatEndTheProcess) {
    for (const ending_case& c : ending_cases) {
        SCOPED_TRACE(command_line(c.args));
        // A copy, because the table is const and parse hands out writable pointers to the
        // characters.
        std::vector<std::string> args = c.args;
        parse_result r = parse(args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

struct settings_case {
    std::vector<std::string> args;
    std::string theme;
    // Kept as typed, with no check of its form. An option is split at its first equals sign, so
    // --geometry=1x2=3 gives "1x2=3", and --geometry= gives an empty text instead of the default.
    std::string geometry;
    // Read as decimal even with leading zeros: 0080 is 80. The accepted range is 0 to 65535, and
    // the last --port given wins.
    int port;
    // A number, but one that works as a switch: --fullscreen given twice still leaves 1, not 2.
    int fullscreen;
    bool open_browser;
    bool suppress_banner;
};

// The port a start without --port listens on, as the guides give it.
const int default_port = 9090;

// Command lines that leave a record for the start-up, and the record they leave.
const std::vector<settings_case> settings_cases = {
    {{}, "github-dark", "1600x1100", default_port, 0, true, false},
    {{"--theme", "nord"}, "nord", "1600x1100", default_port, 0, true, false},
    {{"--theme=nord"}, "nord", "1600x1100", default_port, 0, true, false},
    {{"--theme", "nord", "--theme", "dracula"},
     "dracula",
     "1600x1100",
     default_port,
     0,
     true,
     false},
    {{"--theme=vintage-radio"}, "vintage-radio", "1600x1100", default_port, 0, true, false},
    {{"--geometry", "--quiet"}, "github-dark", "--quiet", default_port, 0, true, false},
    {{"--geometry="}, "github-dark", "", default_port, 0, true, false},
    {{"--geometry=1x2=3"}, "github-dark", "1x2=3", default_port, 0, true, false},
    {{"--geometry", "800x600"}, "github-dark", "800x600", default_port, 0, true, false},
    {{"--port", "8080"}, "github-dark", "1600x1100", 8080, 0, true, false},
    {{"--port=8080"}, "github-dark", "1600x1100", 8080, 0, true, false},
    {{"--port=8080", "--port", "8081"}, "github-dark", "1600x1100", 8081, 0, true, false},
    {{"--port", "0"}, "github-dark", "1600x1100", 0, 0, true, false},
    {{"--port=65535"}, "github-dark", "1600x1100", 65535, 0, true, false},
    {{"--port=0080"}, "github-dark", "1600x1100", 80, 0, true, false},
    {{"--port=1999"}, "github-dark", "1600x1100", 1999, 0, true, false}, // every digit's edge
    {{"--fullscreen", "--fullscreen"}, "github-dark", "1600x1100", default_port, 1, true, false},
    {{"--no-open", "--no-open"}, "github-dark", "1600x1100", default_port, 0, false, false},
    {{"--verbose", "--quiet"}, "github-dark", "1600x1100", default_port, 0, true, true},
    {{"--quiet", "--verbose"}, "github-dark", "1600x1100", default_port, 0, true, false},
};

TEST(OptionTable, CommandLinesThatFillTheRecord) {
    for (const settings_case& c : settings_cases) {
        SCOPED_TRACE(command_line(c.args));
        std::vector<std::string> args = c.args;
        parse_result r = parse(args);
        // Fatal, unlike the checks after it: without options_ready there is no finished record to
        // compare, so the test ends at this row.
        ASSERT_EQ(r.status, options_ready);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.options.theme_name, c.theme);
        EXPECT_EQ(r.options.window_geometry, c.geometry);
        EXPECT_EQ(r.options.listen_port, c.port);
        EXPECT_EQ(r.options.start_fullscreen, c.fullscreen);
        EXPECT_EQ(r.options.open_browser, c.open_browser);
        EXPECT_EQ(r.options.suppress_banner, c.suppress_banner);
    }
}

// A file that is missing or cannot be opened reads as an empty string, so a comparison with the
// capture fails as an ordinary mismatch.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct temp_dir {
    std::string path;
    temp_dir() {
        // A writable array, because mkdtemp replaces the six X characters in place with the name
        // it has made.
        char pattern[] = "/tmp/tapeowl-test-XXXXXX";
        path = mkdtemp(pattern);
    }
    ~temp_dir() {
        std::error_code ignored;
        // The overload with an error code does not throw for a file system error, which in a
        // destructor would end the process. Symbolic links are removed themselves and not
        // followed, so the test that links to /dev/full leaves the device alone.
        std::filesystem::remove_all(path, ignored);
    }
};

// The export happens at the moment its option is reached, and it ends the parse. A --theme further
// right is therefore not read yet, and the message names the default: of the first two rows, one
// reports dracula and the other github-dark.
TEST(ScreenshotExport, WritesTheCaptureAndNamesTheThemeReadSoFar) {
    temp_dir dir;
    std::string shot = dir.path + "/shot.png";
    std::string embedded(reinterpret_cast<const char*>(SCREENSHOT_PNG), sizeof SCREENSHOT_PNG);
    // Ties the embedded bytes to the source picture first, so that the later comparisons with
    // embedded also hold for that file. Comparing inside ASSERT_TRUE keeps a mismatch from
    // printing the whole binary.
    ASSERT_TRUE(embedded == read_file(ASSETS_DIR "/screenshot.png"));

    struct {
        std::vector<std::string> args;
        std::string theme;
    } cases[] = {
        {{"--theme=dracula", "--screenshot", shot}, "dracula"},
        {{"--screenshot", shot, "--theme=dracula"}, "github-dark"},
        {{"--quiet", "--screenshot=" + shot}, "github-dark"},
    };
    for (auto& c : cases) {
        // Clears the previous row's export, so that each row has to write the file itself. On the
        // first row there is nothing to remove, and the result is ignored.
        std::remove(shot.c_str());
        parse_result r = parse(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "screenshot: " + shot +
                             " (embedded demo-playing capture, theme=" + c.theme + ")\n");
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(read_file(shot) == embedded) << "exported bytes differ";
    }
}

TEST(ScreenshotExport, PathStartingWithDashIsAFileName) {
    temp_dir dir;
    // A name that starts with a dash has to be given without a folder in front, so the test moves
    // into its own folder to keep the file there.
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    std::vector<std::string> args = {"--screenshot", "-shot"};
    parse_result r = parse(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file("-shot").size(), sizeof SCREENSHOT_PNG);
    // The working directory belongs to the whole process, and dir is deleted on return. Leaving
    // first keeps later tests in the same process from standing in a folder that is gone.
    ASSERT_EQ(chdir("/"), 0);
}

TEST(ScreenshotExport, FailuresReportAndLeaveNoFile) {
    temp_dir dir;
    std::string missing = dir.path + "/no/such/folder/shot.png";
    // The full device through a link of the test's own: what a removal would take is the
    // link, never the system's device.
    std::string device = dir.path + "/full";
    ASSERT_EQ(symlink("/dev/full", device.c_str()), 0);
    struct {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--screenshot", missing}, "screenshot: No such file or directory\n"},
        {{"--screenshot="}, "screenshot: No such file or directory\n"},
        {{"--screenshot", device}, "screenshot: No space left on device\n"},
    };
    for (auto& c : cases) {
        parse_result r = parse(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    EXPECT_NE(access(missing.c_str(), F_OK), 0);
    // access follows the link, so this holds only while both the link and the device behind it
    // exist.
    EXPECT_EQ(access(device.c_str(), F_OK), 0) << "a device must never be removed";
}

} // namespace

namespace {

// A regular file that cannot take the whole capture (the file-size limit stands in for a
// full disk): the export fails and removes what it had written.
TEST(ScreenshotExport, PartialRegularFileIsRemoved) {
    temp_dir dir;
    std::string shot = dir.path + "/shot.png";
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
    // soft one again afterwards.
    small.rlim_cur = 4096;
    // By default this signal ends the process when a write passes the limit. Ignored, it lets the
    // write fail with EFBIG instead, which is the "File too large" expected below. It has to be in
    // place before the limit is.
    auto saved_handler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::vector<std::string> args = {"--screenshot", shot};
    parse_result r = parse(args);
    // Put back before the checks, because the limit covers every regular file the process writes,
    // a redirected test log included.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, saved_handler);

    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "screenshot: File too large\n");
    EXPECT_NE(access(shot.c_str(), F_OK), 0) << "the partial file must be gone";
}

// The same failure in a file that may be written but not removed (someone else's, in a
// folder with the sticky bit): the reason given is still the write's, not the removal's,
// and the file stays. Run by another user, in a child process of its own.
TEST(ScreenshotExport, PartialFileThatCannotBeRemovedReportsTheWriteFailure) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root, to create the file as one user and export as another";
    }
    temp_dir dir;
    std::string shot = dir.path + "/shot.png";
    // mkdtemp makes a folder that its owner alone can enter. This mode opens it to the other user,
    // while the sticky bit leaves removal to the owner of the file or folder and to root.
    ASSERT_EQ(chmod(dir.path.c_str(), 01777), 0);
    std::ofstream(shot) << "someone else's";
    // Set explicitly because the umask may have taken the write permission from the new file.
    // Without it the export would fail at opening and never reach the size limit.
    ASSERT_EQ(chmod(shot.c_str(), 0666), 0);
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        rlimit small = {4096, 4096};
        std::signal(SIGXFSZ, SIG_IGN);
        // Root is kept as the saved user, and taken back after the export, so that a
        // coverage build can still write its counts at the exit.
        if (setrlimit(RLIMIT_FSIZE, &small) != 0 || setresgid(65534, 65534, 0) != 0 ||
            setresuid(65534, 65534, 0) != 0) {
            // The codes 97 to 99 lie apart from the parser's 0, 1 and 2, so a step that fails in
            // the child cannot pass for the expected status 1. _exit also keeps the child from
            // running the destructor of dir, which would delete the folder under the parent.
            _exit(99);
        }
        std::vector<std::string> args = {"--screenshot", shot};
        parse_result r = parse(args);
        // Allowed without privilege, because root is still the saved user and group.
        if (setresuid(0, 0, 0) != 0 || setresgid(0, 0, 0) != 0) {
            _exit(97);
        }
        // The bar separates the two streams, so the expected text, which begins with it, also
        // shows that nothing went to the output.
        std::string said = r.out + "|" + r.err;
        _exit(write(report[1], said.data(), said.size()) == static_cast<ssize_t>(said.size())
                  ? r.status
                  : 98);
    }
    // The parent's copy of the write end has to go, or the loop below would never see the end of
    // the pipe and would wait for ever.
    close(report[1]);
    std::string said;
    char chunk[256];
    for (ssize_t n; (n = read(report[0], chunk, sizeof chunk)) > 0;) {
        said.append(chunk, static_cast<std::size_t>(n));
    }
    close(report[0]);
    int status = 0;
    // Waited for after the pipe has been read to its end, so the child can't be stuck writing
    // while the parent waits for it.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child ended by a signal has no exit status to read, so this comes before WEXITSTATUS.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_EQ(said, "|screenshot: File too large\n");
    EXPECT_EQ(access(shot.c_str(), F_OK), 0) << "the folder's sticky bit keeps the file";
}

} // namespace
