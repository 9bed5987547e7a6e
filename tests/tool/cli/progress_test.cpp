// The packing progress as a person at a terminal sees it, with the build tool run on a fake
// terminal (a pseudo-terminal): what is drawn, in which order, and that none of it reaches a
// stream that is not a terminal.

#include "tests/tool/scratch_directory.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr unsigned short terminal_columns = 100;

// Bytes that do not compress: every part of them costs the compressor the same.
std::string noise(std::uint64_t seed, std::size_t size) {
    std::mt19937_64 random(seed);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; i += 8) {
        const std::uint64_t value = random();
        std::memcpy(&bytes[i], &value, std::min<std::size_t>(8, size - i));
    }
    return bytes;
}

// About 20 MB: a few large files and many small ones, so that at level 19 the compression
// takes some seconds, on one core or many (one compression job holds 16 MiB).
fs::path make_large_application(const ScratchDirectory& scratch) {
    const fs::path app = scratch.path() / "app";
    write(app / "main.dll", noise(1, 1 << 20));
    for (int i = 0; i < 3; ++i) {
        write(app / "big" / ("part" + std::to_string(i) + ".bin"), noise(10 + i, 5 << 20));
    }
    for (int i = 0; i < 1000; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "file_%04d.txt", i);
        write(app / "small" / name, noise(100 + i, 4000));
    }
    return app;
}

struct Streams {
    bool out_is_terminal;
    bool err_is_terminal;
};

struct TerminalRun {
    int exit_code = -1;
    std::string terminal; // what the terminal received, line ends as the terminal turned them
    std::string pipe;     // what the stream that is not on the terminal received
};

// Runs the tool with the streams that streams names on one fake terminal of terminal_columns,
// and the other (if any) on a pipe.
TerminalRun run_on_terminal(const std::vector<std::string>& arguments, Streams streams) {
    TerminalRun run;
    int master = -1;
    int slave = -1;
    winsize size{};
    size.ws_row = 24;
    size.ws_col = terminal_columns;
    if (openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
        ADD_FAILURE() << "openpty: " << std::strerror(errno);
        return run;
    }
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return run;
    }
    std::vector<std::string> words = {BRUVIK_ONEFILE_TOOL_PATH};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        const int nothing = open("/dev/null", O_RDONLY);
        if (dup2(nothing, 0) < 0 || dup2(streams.out_is_terminal ? slave : pipe_ends[1], 1) < 0 ||
            dup2(streams.err_is_terminal ? slave : pipe_ends[1], 2) < 0) {
            _exit(126);
        }
        close(master);
        close(slave);
        close(pipe_ends[0]);
        close(pipe_ends[1]);
        close(nothing);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(slave);
    close(pipe_ends[1]);
    // Both read at once: a full pipe or terminal would stop the tool.
    pollfd sources[2] = {{master, POLLIN, 0}, {pipe_ends[0], POLLIN, 0}};
    std::string* targets[2] = {&run.terminal, &run.pipe};
    int open_sources = 2;
    while (open_sources > 0) {
        if (poll(sources, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            ADD_FAILURE() << "poll: " << std::strerror(errno);
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (sources[i].fd < 0 || sources[i].revents == 0) {
                continue;
            }
            char buffer[4096];
            const ssize_t got = read(sources[i].fd, buffer, sizeof buffer);
            if (got > 0) {
                targets[i]->append(buffer, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                // End of the pipe; a terminal whose other side is closed reports EIO.
                close(sources[i].fd);
                sources[i].fd = -1;
                --open_sources;
            }
        }
    }
    int status = 0;
    waitpid(child, &status, 0);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

const std::string summary_line =
    R"(bruvik-onefile: wrote \S+ \(1004 files, 20\.8 MB packed into \d+\.\d MB, \d+\.\d%, in \d+\.\d s\))";

TEST(PackingProgress, RisesEvenlyToHundredOnATerminalAndEndsItsLine) {
    ScratchDirectory scratch;
    const fs::path app = make_large_application(scratch);
    const TerminalRun run = run_on_terminal(
        {"pack", app.string(), "-o", (scratch.path() / "app.zeq").string(), "--level", "19"},
        {false, true});
    ASSERT_EQ(run.exit_code, 0) << run.terminal;
    EXPECT_TRUE(std::regex_match(run.pipe, std::regex(summary_line + "\n"))) << run.pipe;

    // Every redraw goes back to the line's start, draws and clears the rest; the last one ends
    // the line (the terminal turns the line feed into CR LF).
    const std::string ending = "\x1B[K\r\n";
    ASSERT_GE(run.terminal.size(), ending.size());
    EXPECT_EQ(run.terminal.substr(run.terminal.size() - ending.size()), ending);
    std::vector<std::string> lines;
    std::size_t at = 0;
    while ((at = run.terminal.find('\r', at)) != std::string::npos) {
        const std::size_t end = run.terminal.find('\r', at + 1);
        std::string segment =
            run.terminal.substr(at + 1, end == std::string::npos ? end : end - at - 1);
        at += 1;
        if (segment == "\n") {
            continue;
        }
        ASSERT_GE(segment.size(), 3u) << segment;
        ASSERT_EQ(segment.substr(segment.size() - 3), "\x1B[K") << segment;
        lines.push_back(segment.substr(0, segment.size() - 3));
    }
    ASSERT_GE(lines.size(), 5u) << run.terminal;

    std::vector<int> percents;
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        int percent = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "packing %d%%", &percent), 1);
        percents.push_back(percent);
        EXPECT_LT(line.size(), terminal_columns);
    }
    EXPECT_LT(percents.front(), 10) << "the first update came late: " << lines.front();
    for (std::size_t i = 1; i < percents.size(); ++i) {
        EXPECT_GE(percents[i], percents[i - 1]) << lines[i];
    }
    EXPECT_EQ(percents.back(), 100);
    EXPECT_NE(lines.back().find(" in "), std::string::npos) << lines.back();
}

TEST(PackingProgress, NothingOfItReachesAStreamThatIsNoTerminal) {
    ScratchDirectory scratch;
    const fs::path app = make_large_application(scratch);
    // Standard error a pipe, standard output the terminal: the summary only.
    const TerminalRun run = run_on_terminal(
        {"pack", app.string(), "-o", (scratch.path() / "app.zeq").string(), "--level", "19"},
        {true, false});
    ASSERT_EQ(run.exit_code, 0) << run.pipe;
    EXPECT_EQ(run.pipe, "");
    EXPECT_TRUE(std::regex_match(run.terminal, std::regex(summary_line + "\r\n"))) << run.terminal;
}

TEST(PackingProgress, QuietPrintsNothingButErrors) {
    ScratchDirectory scratch;
    const fs::path app = make_large_application(scratch);
    const fs::path payload = scratch.path() / "app.zeq";
    const TerminalRun run = run_on_terminal(
        {"pack", "--quiet", app.string(), "-o", payload.string(), "--level", "19"}, {true, true});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.terminal, "");
    EXPECT_GT(fs::file_size(payload), 0u);

    const TerminalRun refused = run_on_terminal(
        {"pack", "-q", (scratch.path() / "nowhere").string(), "-o", payload.string()},
        {true, true});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.terminal.rfind("bruvik-onefile: ", 0), 0u) << refused.terminal;
    EXPECT_NE(refused.terminal.find("no such folder"), std::string::npos) << refused.terminal;
}

} // namespace
