// The build tool's command line, run as a user runs it: what it refuses, with which message
// and exit code, what pack, list and verify produce, and that the user's files survive every
// run.

#include "common/crc32.h"
#include "common/payload_index.h"
#include "tests/common/payload_name_cases.h"
#include "tests/tool/scratch_directory.h"
#include "tests/tool/windows_image.h"
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#define ZSTD_STATIC_LINKING_ONLY // ZSTD_isSkippableFrame
#include <zstd.h>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The outcome of one finished process. exit_code stays -1 for a run ended by a signal, so a test
// that expects a number fails on a crash instead of taking it for a refusal.
struct ToolRun {
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Reads in binary mode, so payload bytes and line ends arrive unchanged. A file that cannot be
// opened gives an empty string, the same as an empty file; where the difference matters, a test
// checks fs::exists or a nonempty phrase as well.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// How a run differs from a plain one.
struct RunSettings {
    // Added to the environment that the test process passes on; a variable of the same name is
    // replaced, the others stay.
    std::vector<std::pair<std::string, std::string>> environment;
    fs::path directory;         // the tool's current directory; empty: the test's own
    rlim_t file_size_limit = 0; // 0: none; beyond it writes fail as on a full disk
    // Run as nobody when the tests run as root, for whom no permission bit stops a read.
    bool unprivileged = false;
};

// Starts the tool with arguments; its streams go to files in scratch.
pid_t start_tool(const ScratchDirectory& scratch, const std::vector<std::string>& arguments,
                 const RunSettings& settings = {}) {
    // Both streams have fixed names in the scratch directory, and each start truncates them. The
    // output of a run therefore has to be read before the next start in the same directory, which
    // finish_tool does right after waiting.
    const fs::path out = scratch.path() / "stdout.txt";
    const fs::path err = scratch.path() / "stderr.txt";
    std::vector<std::string> words = {BRUVIK_ONEFILE_TOOL_PATH};
    if (settings.unprivileged && geteuid() == 0) {
        // The build tree may lie where nobody cannot reach it (a clone in a folder of mode
        // 0700): nobody runs a copy in the scratch folder, which the test opens to all.
        const fs::path copy = scratch.path() / "bruvik-onefile";
        // Overwriting lets several unprivileged runs share one scratch directory; without it the
        // second copy would throw because the file exists.
        fs::copy_file(BRUVIK_ONEFILE_TOOL_PATH, copy, fs::copy_options::overwrite_existing);
        // This replaces the whole mode rather than adding to it. Nobody is neither the owner nor
        // normally in the group, so the bits for others are what let it read and execute the copy.
        fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        words[0] = copy.string();
    }
    words.insert(words.end(), arguments.begin(), arguments.end());
    // argv holds pointers into the strings of words. The words are complete before the first
    // pointer is taken and stay unchanged until execv, since growing the vector could move the
    // strings and leave the pointers dangling.
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    // Everything that sets this run apart happens in the child, between fork and execv. The test
    // process keeps its own environment, current directory, limits, streams and identity, and goes
    // on at once with the child's process id.
    const pid_t child = fork();
    if (child == 0) {
        for (const auto& [name, value] : settings.environment) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        // From here on relative names count from the new directory. The paths of the two stream
        // files and of the tool are used after this step, so they must be absolute for a run with
        // a directory.
        if (!settings.directory.empty() && chdir(settings.directory.c_str()) != 0) {
            // _exit skips the exit handlers and buffered output that the child inherited from the
            // test process. The codes 124 to 127 tell which step of the setup failed: the
            // identity, the directory, the streams or the start of the tool itself.
            _exit(125);
        }
        if (settings.file_size_limit != 0) {
            // An ignored signal stays ignored across execv. Without this the first write beyond
            // the limit would kill the tool with SIGXFSZ; with it the write fails with an error,
            // which the tool has to report. The limit covers the two stream files too, and the
            // one-line messages stay far below it.
            signal(SIGXFSZ, SIG_IGN);
            const rlimit limit{settings.file_size_limit, settings.file_size_limit};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        // The streams are opened before the identity changes, so their files are created with the
        // rights of the test and the unprivileged tool merely inherits the open descriptors.
        if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr)) {
            _exit(126);
        }
        // The order matters: the supplementary groups go first, then the group, and the user last.
        // Once the user id is given up, the process has no right left to change its groups.
        if (settings.unprivileged && geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
            _exit(124);
        }
        // execv takes the path as it stands, without a search in PATH, and comes back only when
        // the start failed. Hence the _exit below needs no condition.
        execv(argv[0], argv.data());
        _exit(127);
    }
    return child;
}

// Waits for the tool; exit_code is -1 when it did not exit by itself, signal says by which.
ToolRun finish_tool(const ScratchDirectory& scratch, pid_t child, int* signal_number = nullptr) {
    int status = 0;
    waitpid(child, &status, 0);
    ToolRun run;
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // A caller that stops or kills the tool passes signal_number to tell an end by a signal from
    // an exit. It receives 0 when the tool exited by itself.
    if (signal_number != nullptr) {
        *signal_number = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    }
    run.out = slurp(scratch.path() / "stdout.txt");
    run.err = slurp(scratch.path() / "stderr.txt");
    return run;
}

// A plain run in the test's own current directory, without a size limit and with the test's
// identity. Tests that depend on relative names or limits use World::run instead.
ToolRun run_tool(const ScratchDirectory& scratch, const std::vector<std::string>& arguments,
                 const std::vector<std::pair<std::string, std::string>>& environment = {}) {
    RunSettings settings;
    settings.environment = environment;
    return finish_tool(scratch, start_tool(scratch, arguments, settings));
}

// One line on stderr, prefixed with the tool's name, holding the phrase.
void expect_refusal(const ToolRun& run, int exit_code, const std::string& phrase) {
    EXPECT_EQ(run.exit_code, exit_code) << run.err;
    // rfind with position 0 can match at the very start alone, so this is a test for the prefix.
    EXPECT_EQ(run.err.rfind("bruvik-onefile: ", 0), 0u) << run.err;
    // The first line break must be the last character, which makes the message exactly one
    // complete line. An empty stream would slip through here, as npos equals 0 - 1 in size_t, but
    // the prefix check above has failed by then.
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    EXPECT_NE(run.err.find(phrase), std::string::npos) << run.err;
}

// The summary's line of where an executable of the default template unpacks.
const std::string per_run_line =
    R"(bruvik-onefile: per-run: every start unpacks into a new %TEMP%\\onefile_\{PID\}_)"
    R"(\{TIME_US\}_\{RANDOM\} and removes it at its end\n)";

// An application folder: main.dll, a data file and a file in a subfolder.
fs::path make_application(const ScratchDirectory& scratch) {
    // Other tests spell out what these files add up to: 15 + 7 + 100000 = 100022 bytes in three
    // files. Changing a content here changes the expected listings and totals there. The main
    // library is plain text, which suffices for a main.dll that is found by its name.
    const fs::path app = scratch.path() / "app";
    write(app / "main.dll", "MZ main library");
    write(app / "readme.txt", "read me");
    write(app / "sub" / "data.bin", std::string(100000, 'x'));
    return app;
}

// Walks through folders and --main values that give no launchable payload. Each must end with exit
// code 1, a line that names the cause, and no output file. The rows share one scratch directory,
// because a refused pack leaves nothing in it for the next one to find.
TEST(OnefileCli, PackRefusesFoldersThatMakeNoLaunchablePayload) {
    ScratchDirectory scratch;
    const fs::path two_libraries = scratch.path() / "two";
    // The two extensions differ in case and still count as two libraries in the expected message,
    // so the search for a main library must not depend on the case of .dll.
    write(two_libraries / "a.dll", "a");
    write(two_libraries / "b.DLL", "b");
    const fs::path no_library = scratch.path() / "none";
    write(no_library / "a.txt", "a");
    const fs::path empty = scratch.path() / "empty";
    // Nested folders without a file: what counts is the number of files found below, not whether
    // the folder has entries.
    fs::create_directories(empty / "only" / "folders");
    const fs::path app = make_application(scratch);
    fs::path long_name = scratch.path() / "long";
    std::string deep;
    // Six folders of 200 letters and a separator make 1206 characters, and file.txt brings the
    // name to 1214, above the limit of 1023 units. Every component stays short enough for Linux to
    // create, so the total length is the sole reason for the refusal.
    for (int level = 0; level < 6; ++level) {
        deep += std::string(200, 'd') + "/";
    }
    write(scratch.path() / "long" / "main.dll", "MZ");
    write(scratch.path() / "long" / (deep + "file.txt"), "deep");
    // 600 + 1 + 600 + 4 = 1205 units, the number in the expected message. No such file is made,
    // and Linux could not hold a component of 600 bytes, so the option's text must be checked for
    // its length before the file is looked for.
    const std::string long_main = std::string(600, 'm') + "/" + std::string(600, 'n') + ".dll";
    // A folder of programs and libraries that are no main library.
    const fs::path tools = scratch.path() / "tools";
    // With two programs and no library at the top level, the expected message proposes --run with
    // the first of them, esbuild.exe.
    write(tools / "esbuild.exe", console_program());
    write(tools / "zz.exe", console_program());
    // Built in a lambda that is called on the spot, since the shape's fields are set one by one.
    // It is a proper 64-bit DLL whose only fault is the name of its export, so the refusal has to
    // come from reading the export and not from the image's form.
    write(tools / "sub" / "plain.dll", [] {
        ImageShape shape;
        shape.dll = true;
        shape.export_name = "other_code";
        return windows_image(shape);
    }());
    write(tools / "sub" / "lib32.dll", [] {
        ImageShape shape;
        // The machine and the optional header's format change together, to form a consistent
        // 32-bit image. It does export run_code, so its bitness is what remains to be refused.
        shape.machine = 0x14C;
        shape.pe32_plus = false;
        shape.dll = true;
        shape.export_name = "run_code";
        return windows_image(shape);
    }());
    // Two letters MZ at the start make no image. The expected message for --main notes.txt shows
    // that the check reads beyond them.
    write(tools / "notes.txt", "MZ, but only text");

    const struct {
        fs::path folder;
        std::vector<std::string> options;
        const char* phrase;
    } cases[] = {
        {tools,
         {},
         "tools: no main library (no main.dll, and no other .dll at the top level); name it with "
         "--main, or start the program with --run esbuild.exe"},
        {tools,
         {"--main", "esbuild.exe"},
         "--main esbuild.exe: a program, not a library; run it with --run esbuild.exe"},
        {tools,
         {"--main", "sub/plain.dll"},
         "--main sub/plain.dll: the library exports no run_code; export it"},
        {tools,
         {"--main", "sub/lib32.dll"},
         "--main sub/lib32.dll: a 32-bit x86 image; --main names a 64-bit DLL that exports "
         "run_code"},
        {tools,
         {"--main", "notes.txt"},
         "--main notes.txt: not a Windows library; --main names a 64-bit DLL that exports "
         "run_code"},
        {two_libraries, {}, "no main library (no main.dll, and 2 .dll files at the top level)"},
        {no_library, {}, "no main library (no main.dll, and no other .dll at the top level)"},
        {app, {"--main", "missing.dll"}, "--main missing.dll: no such file"},
        {empty, {}, "the folder holds no files"},
        {scratch.path() / "nowhere", {}, "no such folder"},
        {app, {"--main", "/abs/main.dll"}, "an absolute name"},
        {app, {"--main", "\\main.dll"}, "an absolute name"},
        {app, {"--main", "C:\\main.dll"}, "an absolute name"},
        {app, {"--main", "../app/main.dll"}, "'..' component"},
        {app, {"--main", "sub/../main.dll"}, "'..' component"},
        {app, {"--main", long_main}, "the name has 1205 UTF-16 units"},
        {long_name, {}, "1023"},
        {app, {"--level", "0"}, "--level 0: expected a number from 1 to 22"},
        {app, {"--level", "23"}, "--level 23"},
        {app, {"--level", "x"}, "--level x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.phrase);
        std::vector<std::string> arguments = {"pack", c.folder.string(), "-o",
                                              (scratch.path() / "out.zeq").string()};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        expect_refusal(run_tool(scratch, arguments), 1, c.phrase);
        // A refusal must not leave an output behind, complete or partial, under the name that the
        // user gave.
        EXPECT_FALSE(fs::exists(scratch.path() / "out.zeq"));
    }
}

// Linux lets a folder hold names that Windows cannot create, or takes for one: the tool refuses
// them while packing, naming the file, rather than ship a launcher that fails while unpacking.
TEST(OnefileCli, PackRefusesNamesThatWindowsCannotUnpack) {
    // The words between the folder and the reason. A full message reads: 'less<than.txt' of FOLDER
    // cannot be unpacked on Windows: '<' is not allowed in a name.
    const std::string refused = " cannot be unpacked on Windows: ";
    // Where two files collide on Windows, the message names the one that comes later in packing
    // order and quotes the other as its partner. For U+00FF and U+0178, a case pair, the later one
    // is U+0178, although it stands first in the row.
    const struct {
        std::vector<std::string> files; // besides main.dll; folders made on the way
        const char* named;              // the file that the message names; nullptr: packed
        const char* why;
    } cases[] = {
        {{"less<than.txt"}, "less<than.txt", "'<' is not allowed in a name"},
        {{"more>than.txt"}, "more>than.txt", "'>' is not allowed in a name"},
        {{"sub/a:stream"}, "sub\\a:stream", "':' is not allowed in a name"},
        {{"say \"hi\".txt"}, "say \"hi\".txt", "'\"' is not allowed in a name"},
        {{"bad|name.txt"}, "bad|name.txt", "'|' is not allowed in a name"},
        {{"what?.txt"}, "what?.txt", "'?' is not allowed in a name"},
        {{"pic*/all.txt"}, "pic*\\all.txt", "'*' is not allowed in a name"},
        {{"bell\x01.txt"}, "bell<0x01>.txt", "the control character 0x01 is not allowed"},
        {{"sub/tab\tname.txt"}, "sub\\tab<0x09>name.txt", "the control character 0x09"},
        {{"line\nfeed"}, "line<0x0A>feed", "the control character 0x0A"},
        {{"unit\x1f"}, "unit<0x1F>", "the control character 0x1F"},
        {{"sub/name."}, "sub\\name.", "'name.' ends in a dot, which Windows drops from a name"},
        {{"dir./x.txt"}, "dir.\\x.txt", "'dir.' ends in a dot"},
        {{"sub/name "}, "sub\\name ", "'name ' ends in a blank, which Windows drops"},
        {{"CON"}, "CON", "'CON' names a device on Windows, not a file"},
        {{"prn.txt"}, "prn.txt", "'prn.txt' names a device"},
        {{"Aux.tar.gz"}, "Aux.tar.gz", "'Aux.tar.gz' names a device"},
        {{"sub/nul"}, "sub\\nul", "'nul' names a device"},
        {{"nul .txt"}, "nul .txt", "'nul .txt' names a device"},
        {{"COM1.log"}, "COM1.log", "'COM1.log' names a device"},
        {{"com9"}, "com9", "'com9' names a device"},
        {{"Lpt1"}, "Lpt1", "'Lpt1' names a device"},
        {{"lpt9.txt"}, "lpt9.txt", "'lpt9.txt' names a device"},
        {{"COM\u00b9.txt"}, "COM\u00b9.txt", "names a device"},
        {{"lpt\u00b3"}, "lpt\u00b3", "names a device"},
        {{"con/x.txt"}, "con\\x.txt", "'con' names a device"},
        {{"README.TXT", "Readme.txt"},
         "Readme.txt",
         "it and 'README.TXT' differ only in case, and one would overwrite the other"},
        {{"\u00c4pfel.txt", "\u00e4pfel.txt"}, "\u00e4pfel.txt", "and '\u00c4pfel.txt' differ"},
        {{"\u0178", "\u00ff"}, "\u0178", "it and '\u00ff' differ only in case"},
        {{"\u0141\u00f3d\u017a", "\u0142\u00d3D\u0179"},
         "\u0142\u00d3D\u0179",
         "differ only in case"},
        {{"sub/A.txt", "SUB/a.txt"}, "sub\\A.txt", "and 'SUB\\a.txt' differ only in case"},
        {{"data", "Data/x.txt"},
         "data",
         "it and the folder 'Data' differ only in case, and a file and a folder cannot have one "
         "name"},
        // Close to the rules, but names that Windows creates.
        {{"COM0"}, "COM0", "'COM0' names a device"},
        {{"lpt0.txt"}, "lpt0.txt", "'lpt0.txt' names a device"},
        {{"CONSOLE.txt", "xcon", "nul_", "LPT10.txt", "com1x.log", "..lead", " lead", "Data/a.txt",
          "data/b.txt", "caf\u00e9.txt", "cafe.txt", "\u00e9t\u00e9/x"},
         nullptr,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.files[0]);
        // Every row gets a scratch directory of its own. Files left from an earlier row could
        // collide with the names of this one and change which name is reported.
        ScratchDirectory scratch;
        const fs::path app = scratch.path() / "app";
        write(app / "main.dll", "MZ");
        for (const std::string& file : c.files) {
            // A file's contents are its own name; the name rule does not look at them, and any
            // text would do.
            write(app / file, file);
        }
        const fs::path payload = scratch.path() / "app.zeq";
        const ToolRun run = run_tool(scratch, {"pack", app.string(), "-o", payload.string()});
        if (c.named == nullptr) {
            ASSERT_EQ(run.exit_code, 0) << run.err;
            const ToolRun list = run_tool(scratch, {"list", payload.string()});
            // One more than the row's files, for main.dll: the twelve names of the accepted row
            // must be listed as 13 files. The count shows that names which come close to a rule
            // are packed and not left out in silence.
            EXPECT_NE(list.out.find("(" + std::to_string(c.files.size() + 1) + " files;"),
                      std::string::npos)
                << list.out;
            continue;
        }
        // The name is shown with a backslash as its separator, as it would appear on Windows, and
        // with control characters escaped, while the folder keeps the spelling of the command
        // line.
        expect_refusal(run, 1, "'" + std::string(c.named) + "' of " + app.string() + refused);
        EXPECT_NE(run.err.find(c.why), std::string::npos) << run.err;
        EXPECT_FALSE(fs::exists(payload));
    }
}

// The --sdk folder of these commands does not exist. If the tool looked for it first, each row
// would report a missing SDK instead of the bad setting, so the phrases prove the order as well as
// the checks. The version rows probe the form: four numbers, none empty, signed or above 65535.
TEST(OnefileCli, BuildRefusesBadSettingsBeforeLookingForTheSdk) {
    ScratchDirectory scratch;
    const fs::path app = make_application(scratch);
    write(scratch.path() / "not.ico", "this is no icon");
    const struct {
        std::vector<std::string> options;
        const char* phrase;
    } cases[] = {
        {{"--version", "1.2.3"}, "--version 1.2.3: expected four numbers from 0 to 65535"},
        {{"--version", "1.2.3.4.5"}, "--version 1.2.3.4.5"},
        {{"--version", "1.2.3.65536"}, "--version 1.2.3.65536"},
        {{"--version", "1..2.3"}, "--version 1..2.3"},
        {{"--version", "a.b.c.d"}, "--version a.b.c.d"},
        {{"--version", "1.2.3.-4"}, "--version 1.2.3.-4"},
        {{"--version", ""}, "--version : expected"},
        {{"--icon", (scratch.path() / "missing.ico").string()}, "cannot read the file"},
        {{"--icon", (scratch.path() / "not.ico").string()}, "not an .ico file"},
        {{"--icon", scratch.path().string()}, "cannot read the file"},
        {{"--company", "bad \xC3 UTF-8"}, "--company: not valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.phrase);
        std::vector<std::string> arguments = {"build", app.string(),
                                              "-o",    (scratch.path() / "app.exe").string(),
                                              "--sdk", (scratch.path() / "no-sdk").string()};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        expect_refusal(run_tool(scratch, arguments), 1, c.phrase);
    }
}

// Templates that cannot work are refused before anything else is looked at; those that can
// get as far as the SDK.
TEST(OnefileCli, BuildRefusesATargetTemplateThatCannotWork) {
    // An accepted template cannot be seen from a finished executable here, as there is no SDK to
    // build with. The test takes the refusal of the missing SDK as proof that the template has
    // passed: the rows with nullptr must get that far, the others must stop before it.
    ScratchDirectory scratch;
    const fs::path app = make_application(scratch);
    const struct {
        std::vector<std::string> options;
        const char* phrase; // nullptr: accepted
    } cases[] = {
        {{"--target-dir", "{TEMP}\\run_{PIDD}"}, "unknown variable {PIDD}"},
        {{"--target-dir", "{TEMP}\\run_{}"}, "unknown variable {}"},
        {{"--target-dir", "{TEMP}\\run_{PID"}, "a '{' without its '}'"},
        {{"--target-dir", "{TEMP}\\run_{P{PID}"}, "a '{' without its '}'"},
        {{"--target-dir", "{TEMP}\\run_PID}"}, "a '}' without its '{'"},
        {{"--target-dir", "runs\\run_{PID}"}, "so that it names an absolute folder"},
        {{"--target-dir", "{PID}\\run"}, "so that it names an absolute folder"},
        {{"--target-dir", "C:run_{PID}"}, "so that it names an absolute folder"},
        {{"--target-dir", "{TEMP}run_{PID}"}, "{TEMP} must be followed by '\\'"},
        {{"--target-dir", "{TEMP}"}, "{TEMP} must be followed by '\\'"},
        {{"--target-dir", "{TEMP}\\{HOME}\\run_{PID}"}, "{HOME} may only begin the template"},
        {{"--target-dir", "{TEMP}\\..\\run_{PID}"}, "are refused"},
        {{"--target-dir", "{TEMP}\\a:b\\run_{PID}"}, "are refused"},
        {{"--target-dir", "{TEMP}\\run_{PID}\\"}, "are refused"},
        {{"--target-dir", "{TEMP}\\run.{PID}."}, "are refused"},
        {{"--target-dir", "{TEMP}\\{PID}\\run"}, "belong in the last folder name only"},
        {{"--target-dir", "{TEMP}\\{PID}{RANDOM}"}, "needs text of its own"},
        {{"--target-dir", "{TEMP}\\runs\\p_{PRODUCT}"}, "needs {PAYLOAD_ID}"},
        {{"--target-dir", "{TEMP}\\{PRODUCT}_{PID}", "--product", "a|b"}, "are refused"},
        {{"--target-dir", "{TEMP}\\{PRODUCT}\\r_{PID}", "--product", "a\\b"},
         "the value of {PRODUCT} holds a '\\'"},
        {{"--target-dir", "{TEMP}\\r_{PID}", "--cache"}, "--cache is a --target-dir of its own"},
        {{"--target-dir", "{temp}\\Runs\\run-{Pid}-{RANDOM}"}, nullptr},
        {{"--target-dir", "{PROGRAM_DIR}\\.{PRODUCT}_files_{TIME}"}, nullptr},
        {{"--target-dir", "D:\\cache\\{PRODUCT}_{VERSION}_{PAYLOAD_ID}"}, nullptr},
        {{"--target-dir", "\\\\server\\share\\r_{PID}_{TIME_US}"}, nullptr},
        {{"--cache"}, nullptr},
        {{"--cache", "--company", "Example Co"}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options.back());
        std::vector<std::string> arguments = {"build", app.string(),
                                              "-o",    (scratch.path() / "app.exe").string(),
                                              "--sdk", (scratch.path() / "no-sdk").string()};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        const ToolRun run = run_tool(scratch, arguments);
        if (c.phrase == nullptr) {
            // The SDK folder's own name in the message shows that the template was accepted and
            // the build went on to the next step.
            expect_refusal(run, 1, "no-sdk");
        } else {
            // Both options at once is a mistake of the command line.
            const bool both = c.options.size() == 3 && c.options[2] == "--cache";
            // Exit code 2 stands for a mistake in how options are combined, 1 for a value that is
            // refused. The one row with --target-dir and --cache together has three words, with
            // --cache as the third.
            expect_refusal(run, both ? 2 : 1, c.phrase);
        }
    }
}

// Templates at each edge of the rules that the help gives: the length, the start of a share,
// the last folder name's own text, and per-run values and {PAYLOAD_ID} in which folder name.
TEST(OnefileCli, BuildTakesATargetTemplateAtEachEdgeOfItsRules) {
    ScratchDirectory scratch;
    const fs::path app = make_application(scratch);
    // "{TEMP}\" + folders of 99 units + "r_{PID}" + padding: exactly length bytes.
    const auto of_length = [](std::size_t length) {
        // For 1024 bytes: the prefix takes 7, ten folders of 100 bring it to 1007, r_{PID} to
        // 1014, and ten x fill the rest. For 1025 there are eleven x. The length must be at least
        // 14, or the padding's size would wrap around.
        std::string text = "{TEMP}\\";
        // Leaves room for the 7 bytes of r_{PID} after the next folder. The loop therefore stops
        // with fewer than 100 bytes to pad, and no folder name comes near the limit of a single
        // component.
        while (text.size() + 100 + 7 <= length) {
            text += std::string(99, 'd') + "\\";
        }
        text += "r_{PID}";
        return text + std::string(length - text.size(), 'x');
    };
    // The rows go in pairs around a rule: one just inside, which reaches the missing SDK, and one
    // just outside. 1024 bytes pass and 1025 do not; a share needs a server, a share name and a
    // folder below them.
    const struct {
        std::string target_dir;
        const char* phrase; // nullptr: accepted
    } cases[] = {
        {of_length(1024), nullptr},
        {of_length(1025), "longer than 1024 bytes"},
        {"\\\\\\share\\r_{PID}", "so that it names an absolute folder"},
        {"\\\\server\\\\r_{PID}", "so that it names an absolute folder"},
        {"\\\\server\\share", "so that it names an absolute folder"},
        {"\\\\s\\t\\r_{PID}", nullptr},
        // A separator that ends a literal closes the folder name before it.
        {"{TEMP}\\runs\\{PID}", "needs text of its own"},
        {"C:\\runs\\{PID}{RANDOM}", "needs text of its own"},
        {"{TEMP}\\{PRODUCT}_\\{TIME}", "needs text of its own"},
        {"{TEMP}\\runs\\_{PID}", nullptr},
        // A per-run value stays in its folder name however many follow.
        {"{TEMP}\\{PID}\\{PRODUCT}\\r_{RANDOM}", "belong in the last folder name only"},
        {"{TEMP}\\a{TIME}\\b_{PRODUCT}\\c_{PRODUCT}\\r_{PID}",
         "belong in the last folder name only"},
        {"{TEMP}\\{PID}\\{PRODUCT}\\cache_{PAYLOAD_ID}", "belong in the last folder name only"},
        // {PAYLOAD_ID} counts only in the last folder name.
        {"{TEMP}\\{PAYLOAD_ID}\\cache_{PRODUCT}", "needs {PAYLOAD_ID}"},
        {"{TEMP}\\c_{PAYLOAD_ID}\\{PRODUCT}\\v_{VERSION}", "needs {PAYLOAD_ID}"},
        {"{TEMP}\\{PRODUCT}\\c_{PAYLOAD_ID}", nullptr},
    };
    for (const auto& c : cases) {
        // Cut to 60 characters with the full size added, so that a failure in one of the templates
        // of about a thousand bytes can still be read and told from its neighbour.
        SCOPED_TRACE(c.target_dir.substr(0, 60) + " (" + std::to_string(c.target_dir.size()) +
                     " bytes)");
        const ToolRun run = run_tool(
            scratch, {"build", app.string(), "-o", (scratch.path() / "app.exe").string(), "--sdk",
                      (scratch.path() / "no-sdk").string(), "--target-dir", c.target_dir});
        expect_refusal(run, 1, c.phrase == nullptr ? "no-sdk" : c.phrase);
    }
}

TEST(OnefileCli, BuildHelpListsEveryTemplateVariableWithAnExample) {
    ScratchDirectory scratch;
    const ToolRun run = run_tool(scratch, {"build", "--help"});
    EXPECT_EQ(run.exit_code, 0);
    for (const char* variable :
         {"{TEMP} ", "{HOME} ", "{CACHE_DIR} ", "{PROGRAM} ", "{PROGRAM_BASE} ", "{PROGRAM_DIR} ",
          "{COMPANY} ", "{PRODUCT} ", "{VERSION} ", "{FILE_VERSION} ", "{PRODUCT_VERSION} ",
          "{PAYLOAD_ID} ", "{PID} ", "{TIME_US} ", "{RANDOM} ", "{TIME} "}) {
        // The line break and two blanks before the name demand an entry of the list, not a mention
        // somewhere in the text, and the blank after it demands that the entry goes on.
        EXPECT_NE(run.out.find(std::string("\n  ") + variable), std::string::npos) << variable;
    }
    EXPECT_NE(run.out.find("--target-dir TEMPLATE"), std::string::npos);
    EXPECT_NE(run.out.find("--cache"), std::string::npos);
}

TEST(OnefileCli, BuildSaysWhatIsMissingOfTheSdkAndWhatIsWrongWithItsLauncher) {
    ScratchDirectory scratch;
    const fs::path app = make_application(scratch);
    const fs::path partial_sdk = scratch.path() / "sdk";
    // The icon is there and the other three files are not, so the message must list precisely
    // those three, in its fixed order.
    write(partial_sdk / "resources" / "bruvik.ico", "");
    const std::string output = (scratch.path() / "app.exe").string();

    expect_refusal(run_tool(scratch, {"build", app.string(), "-o", output, "--sdk",
                                      (scratch.path() / "nowhere").string()}),
                   1, "no launcher SDK found (looked in " + (scratch.path() / "nowhere").string());
    // Without --sdk the folder comes from the environment variable. The previous call had the
    // option alone, so both ways of naming an SDK are covered.
    expect_refusal(run_tool(scratch, {"build", app.string(), "-o", output},
                            {{"BRUVIK_ONEFILE_SDK", partial_sdk.string()}}),
                   1,
                   "is incomplete (missing launcher/bruvik-launcher.exe, "
                   "launcher/bruvik-launcher-console.exe, resources/launcher.manifest)");

    // A complete SDK whose launchers are no executables: the tool needs no compiler, so this
    // is the first thing that it finds wrong.
    for (const char* file : {"launcher/bruvik-launcher.exe", "launcher/bruvik-launcher-console.exe",
                             "resources/launcher.manifest"}) {
        write(partial_sdk / file, "MZ but nothing more");
    }
    // Now the files are complete by name, and the message changes from what is missing to what is
    // wrong with the first launcher.
    expect_refusal(
        run_tool(scratch, {"build", app.string(), "-o", output, "--sdk", partial_sdk.string()}), 1,
        "launcher/bruvik-launcher.exe: not a Windows executable");
    EXPECT_FALSE(fs::exists(output));
    // Not even an unfinished file beside the output may remain.
    EXPECT_FALSE(fs::exists(output + ".partial"));
}

TEST(OnefileCli, CommandLineMistakesExitWithTwo) {
    ScratchDirectory scratch;
    const fs::path app = make_application(scratch);
    // Nothing exists under this name, though some rows pass it as a payload to read. The mistakes
    // are found from the words alone, before any file is opened; otherwise the missing file would
    // be reported with exit code 1.
    const std::string output = (scratch.path() / "x").string();
    const struct {
        std::vector<std::string> arguments;
        const char* phrase;
    } cases[] = {
        {{"frobnicate"}, "unknown command frobnicate"},
        {{"pack", app.string(), "-o", output, "--icon", "x.ico"}, "unknown option --icon"},
        {{"pack", app.string(), "-o"}, "option --output needs a value"},
        {{"pack", app.string()}, "the output is missing"},
        {{"pack", "-o", output}, "expected one APP_DIR"},
        {{"build", app.string(), "--payload", output, "-o", output}, "--payload takes no APP_DIR"},
        {{"list"}, "expected one PAYLOAD or APP.exe"},
        {{"build", app.string(), "-o", output, "--console=yes"}, "--console takes no value"},
        {{"pack", app.string(), "-o", output, "--console"}, "unknown option --console"},
        {{"verify"}, "expected one PAYLOAD or APP.exe"},
        {{"verify", output, output}, "expected one PAYLOAD or APP.exe"},
        {{"pack", app.string(), "-o", output, "--no-checksum=yes"},
         "option --no-checksum takes no value"},
        {{"build", "--payload", output, "-o", output, "--no-checksum"},
         "--no-checksum belong to packing a folder"},
        {{"list", "--quiet", output}, "unknown option --quiet"},
        {{"pack", app.string(), "-o", output, "--quiet=yes"}, "option --quiet takes no value"},
        {{"build", app.string(), "-o", output, "--run", "a.exe", "--main", "main.dll"},
         "--run names the program instead of a main library: not with --main"},
        {{"build", "--payload", output, "-o", output, "--run", "a.exe"},
         "--run names the program instead of a main library: not with --payload"},
        {{"build", app.string(), "-o", output, "--run-args", "-v"}, "--run-args belongs to --run"},
        {{"pack", app.string(), "-o", output, "--run", "a.exe", "--main", "main.dll"},
         "--run names the program instead of a main library: not with --main"},
        {{"pack", app.string(), "-o", output, "--run-args", "-v"}, "--run-args belongs to --run"},
        {{"build", app.string(), "-o", output, "--console", "--gui"},
         "--console and --gui exclude each other"},
        {{"pack", app.string(), "-o", output, "--gui"}, "unknown option --gui"},
        {{"build", app.string(), "-o", output, "--run"}, "option --run needs a value"},
        {{"pack", app.string(), "-o", output, "--version", "1.2.3.4"}, "unknown option --version"},
        {{"build", app.string(), "-o", output, "--quiet=no"}, "option --quiet takes no value"},
        {{"pack", app.string(), "-o", output, "--", "two"}, "expected one APP_DIR"},
        {{"--frobnicate"}, "unknown command --frobnicate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.phrase);
        // Exit code 2 separates a command line that makes no sense from a request that was
        // understood and refused, which gives 1. A script can tell the two apart.
        expect_refusal(run_tool(scratch, c.arguments), 2, c.phrase);
    }
    // Without a command only the code is compared, as expect_refusal would insist on a single line
    // of text.
    EXPECT_EQ(run_tool(scratch, {}).exit_code, 2);
}

TEST(OnefileCli, VersionIsTheProjectVersion) {
    ScratchDirectory scratch;
    const ToolRun run = run_tool(scratch, {"--version"});
    EXPECT_EQ(run.exit_code, 0);
    // The whole stream is compared, so that nothing but the name and the version may appear there.
    // A script can rely on the second word.
    EXPECT_EQ(run.out, "bruvik-onefile " BRUVIK_ONEFILE_VERSION "\n");
    EXPECT_EQ(run.err, "");
    // build's --version is the executable's version, not the tool's.
    expect_refusal(run_tool(scratch, {"build", "app", "-o", "app.exe", "--version", "1.2"}), 1,
                   "--version 1.2: expected four numbers");
}

// The command line reads what the hand-written one read: an empty value after '=', any word
// after "--" as APP_DIR, values that begin with a dash, and the last of a repeated option.
TEST(OnefileCli, OptionValuesAreReadAsBefore) {
    // The tool is judged by how far it got. An empty --company= reaches the search for the SDK, so
    // it was taken as a value; an empty --level= is refused as a number. With --level 30 and then
    // --level 0 the message speaks of 0, so the last one counts.
    ScratchDirectory scratch;
    const fs::path app = make_application(scratch);
    const std::string output = (scratch.path() / "out.zeq").string();
    // With build, a --main that names no file still ends at the missing SDK, while pack reports
    // the file. So build looks for its SDK before it looks for the main library.
    const std::string nowhere = (scratch.path() / "no-sdk").string();
    const struct {
        std::vector<std::string> arguments;
        const char* phrase; // in the refusal (exit code 1): how far the tool got
    } cases[] = {
        {{"build", app.string(), "-o", output, "--company=", "--sdk", nowhere},
         "no launcher SDK found (looked in "},
        {{"build", app.string(), "-o", output, "--level=", "--sdk", nowhere},
         "--level : expected a number"},
        {{"pack", "-o", output, "--", "-dash"}, "-dash: no such folder"},
        {{"build", app.string(), "-o", output, "--main", "-x.dll", "--sdk", nowhere},
         "no launcher SDK found"},
        {{"pack", app.string(), "-o", output, "--main", "-x.dll"}, "--main -x.dll: no such file"},
        {{"pack", app.string(), "--level", "30", "-o", output, "--level", "0"}, "--level 0:"},
        {{"pack", app.string(), "--output=" + output, "--level=x"}, "--level x:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.phrase);
        expect_refusal(run_tool(scratch, c.arguments), 1, c.phrase);
    }
}

TEST(OnefileCli, EveryCommandHasHelp) {
    ScratchDirectory scratch;
    for (const char* command : {"build", "pack", "list", "verify", "info", "extract"}) {
        const ToolRun run = run_tool(scratch, {command, "--help"});
        EXPECT_EQ(run.exit_code, 0);
        // The usage line has to be the very first text on standard output, and it names the
        // command that was asked about.
        EXPECT_EQ(run.out.rfind(std::string("usage: bruvik-onefile ") + command, 0), 0u) << run.out;
    }
    const ToolRun run = run_tool(scratch, {"--help"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_NE(run.out.find("commands:"), std::string::npos);
}

TEST(OnefileCli, PackThenListShowsTheMainLibraryFirstAndEveryFile) {
    ScratchDirectory scratch;
    const fs::path app = make_application(scratch);
    // A real image, because a library named by --main must be a 64-bit DLL that exports run_code.
    // The default main.dll of this folder is plain text and is packed without such a check.
    const std::string other = main_library_image();
    write(app / "sub" / "other.dll", other);
    const fs::path payload = scratch.path() / "app.zeq";
    const ToolRun pack = run_tool(scratch, {"pack", app.string(), "-o", payload.string()});
    ASSERT_EQ(pack.exit_code, 0) << pack.err;
    EXPECT_EQ(slurp(payload).substr(0, 3), "ZEQ");

    const ToolRun list = run_tool(scratch, {"list", payload.string()});
    ASSERT_EQ(list.exit_code, 0) << list.err;
    // The indexed form keeps like files together: by extension, then by name.
    EXPECT_EQ(list.out, "          15  main.dll\n"
                        "      100000  sub\\data.bin\n"
                        "        1536  sub\\other.dll\n"
                        "           7  readme.txt\n"
                        "      101558  (4 files; payload of " +
                            std::to_string(fs::file_size(payload)) + " bytes)\n");
    // Guards the number 1536 that the listing above and the repacked one below spell out. If the
    // image builder changes its size, this line says so directly.
    ASSERT_EQ(other.size(), 1536u);

    // A main library in a subfolder, named with either separator, still comes first.
    for (const char* main_name : {"sub/other.dll", "./sub\\other.dll"}) {
        // Packs over the payload of the previous step, so replacing an existing output is part of
        // the test. The second spelling mixes both separators and begins with ./, and must still
        // find the same file.
        const ToolRun repack =
            run_tool(scratch, {"pack", app.string(), "-o", payload.string(), "--main", main_name});
        ASSERT_EQ(repack.exit_code, 0) << repack.err;
        const ToolRun relist = run_tool(scratch, {"list", payload.string()});
        EXPECT_EQ(relist.out.substr(0, relist.out.find('\n')), "        1536  sub\\other.dll");
    }
}

TEST(OnefileCli, TheOnlyLibraryAtTheTopIsTheMainLibrary) {
    ScratchDirectory scratch;
    const fs::path app = scratch.path() / "app";
    write(app / "zz.txt", "z");
    write(app / "Program.DLL", "MZ");
    // A library in a subfolder must not count as a second candidate, or the folder would be
    // refused for having no clear main library.
    write(app / "lib" / "helper.dll", "MZ helper");
    const fs::path payload = scratch.path() / "app.zeq";
    ASSERT_EQ(run_tool(scratch, {"pack", app.string(), "-o", payload.string()}).exit_code, 0);
    const ToolRun list = run_tool(scratch, {"list", payload.string()});
    // The first line carries the main library. Its name keeps the capitals of the file, and the
    // size is that of the two letters MZ.
    EXPECT_EQ(list.out.substr(0, list.out.find('\n')), "           2  Program.DLL");
}

TEST(OnefileCli, ListRefusesWhatHoldsNoPayload) {
    ScratchDirectory scratch;
    // The rows fail at successive depths: no magic at all, the right magic with nothing behind it
    // that decodes, an executable's first letters without its headers, and no file. Each must be
    // told apart in the message.
    write(scratch.path() / "text.txt", "neither a payload nor an executable");
    write(scratch.path() / "bad.zeq", "ZEQ but no Zstandard stream");
    write(scratch.path() / "fake.exe", "MZ" + std::string(100, '\0'));
    const struct {
        const char* file;
        const char* phrase;
    } cases[] = {
        {"text.txt", "does not begin with the magic ZEQ"},
        {"bad.zeq", "the compressed stream is damaged"},
        {"fake.exe", "not a Windows executable"},
        {"missing.zeq", "cannot read the file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        expect_refusal(run_tool(scratch, {"list", (scratch.path() / c.file).string()}), 1,
                       c.phrase);
    }
}

// Every file, folder and link below root as a user sees them: a file's contents, a link's
// target (links are not followed).
using Tree = std::map<std::string, std::string>;

// Keys are names relative to root with '/' between the folders. Two snapshots can be compared as
// plain maps, whatever the order in which the file system lists the entries.
Tree snapshot(const fs::path& root) {
    Tree tree;
    // The iterator does not descend into linked folders unless told to, so a link that leads back
    // up cannot make this loop endless.
    for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
        const std::string name = it->path().lexically_relative(root).generic_string();
        // Must come before the test for a folder: is_directory follows links, and a link to a
        // folder would be recorded as a folder of its own.
        if (it->is_symlink()) {
            tree[name] = "link to " + fs::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            // The slash keeps a folder and a file of one name apart. If one replaced the other,
            // the comparison would report both the loss and the newcomer.
            tree[name + "/"] = "folder";
        } else {
            tree[name] = slurp(it->path());
        }
    }
    return tree;
}

// after is before, but for the entries in changed, which may differ, appear or go.
void expect_only_changed(const Tree& before, const Tree& after,
                         const std::set<std::string>& changed) {
    // Two passes are needed: this one finds entries that went or changed, the second one those
    // that appeared. ADD_FAILURE does not stop the test, so one run reports every difference.
    for (const auto& [name, contents] : before) {
        const auto found = after.find(name);
        // An entry in changed may be gone. Then this condition is false, and the next one stops at
        // its own test of changed before it would look through found, which points nowhere in that
        // case.
        if (changed.count(name) == 0 && found == after.end()) {
            ADD_FAILURE() << name << " is gone";
        } else if (changed.count(name) == 0 && found->second != contents) {
            ADD_FAILURE() << name << " changed";
        }
    }
    for (const auto& [name, contents] : after) {
        if (changed.count(name) == 0 && before.count(name) == 0) {
            ADD_FAILURE() << name << " appeared";
        }
    }
}

// The target is stored as written. A relative one counts from the folder that holds the link:
// ../ext/plugins in app leads to ext/plugins beside app. The target need not exist when the link
// is made.
void make_link(const fs::path& link, const std::string& target) {
    fs::create_directories(link.parent_path());
    fs::create_symlink(target, link);
}

// A payload as another writer may make one: "ZEQ" and one frame of the given record stream.
std::string zeq(const std::string& stream) {
    // ZSTD_compressBound gives the largest size that the frame can take, so the call cannot run
    // out of room; the string is then cut to the size really used.
    std::string frame(ZSTD_compressBound(stream.size()), '\0');
    frame.resize(ZSTD_compress(frame.data(), frame.size(), stream.data(), stream.size(), 3));
    // The result has no index and no trailer behind the frame. Tests rely on that when they need a
    // payload of the sequential form, such as the one that a cache must refuse.
    return "ZEQ" + frame;
}

// The record stream of one file with an ASCII name, without the terminator.
std::string one_record(const std::string& name, const std::string& contents) {
    std::string stream;
    for (char c : name) {
        stream += c;
        stream += '\0';
    }
    stream.append(2, '\0');
    for (int i = 0; i < 8; ++i) {
        stream += static_cast<char>(static_cast<std::uint64_t>(contents.size()) >> (8 * i));
    }
    return stream + contents;
}

// Bytes that do not compress: a file whose payload is as large as itself.
std::string noise(std::size_t size) {
    std::string bytes(size, '\0');
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    for (char& byte : bytes) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

// The smallest launcher that the tool can write a copy of: a PE32+ image with one section and
// room in its headers for more. The native tests run before any real SDK exists.
std::string minimal_launcher() {
    return windows_image();
}

// A user's world for the tool to leave alone: an application folder that links to a folder
// outside it, a folder of outputs holding files named like outputs, and a launcher SDK whose
// launchers are minimal images.
struct World {
    ScratchDirectory scratch;
    // Uses scratch, which therefore has to be declared before it: members are initialised in the
    // order of their declaration.
    fs::path home = scratch.path() / "home";
    fs::path sdk;
    // Open to the tests, which may change it before a run, for example to limit the size of files.
    // It stays in force for the runs that follow until it is set back.
    RunSettings settings;

    World() {
        write(home / "app" / "main.dll", "MZ main library");
        write(home / "app" / "notes.txt", "the user's notes");
        write(home / "app" / "sub" / "data.bin", std::string(5000, 'x'));
        write(home / "ext" / "plugins" / "p.dll", "MZ plugin");
        // Through this link the folder has four files: main.dll, notes.txt, sub\data.bin and
        // plugins\p.dll. Their sizes are 15 + 16 + 5000 + 9 = 5040 bytes, which the tests of info
        // and extract count on.
        make_link(home / "app" / "plugins", "../ext/plugins");
        write(home / "dist" / "app.exe.payload", "the user's, named like a temporary");
        write(home / "dist" / "app.exe.partial", "the user's too");
        // One record and the terminator, the smallest well-formed payload. It has neither an index
        // nor a runner, and tests use it where the lack of either must be noticed.
        write(home / "good.zeq", zeq(one_record("main.dll", "MZ") + std::string(2, '\0')));
        // The length is given because the bytes hold zeros: a string made from the literal alone
        // would end at the first of them, empty.
        write(home / "app.ico",
              std::string("\0\0\1\0\1\0\1\1\0\0\1\0\40\0\1\0\0\0\26\0\0\0\0", 23));
        sdk = scratch.path() / "sdk";
        write(sdk / "launcher" / "bruvik-launcher.exe", minimal_launcher());
        // The two launchers differ in their subsystem, so a test can read from the finished
        // executable which of them the tool has copied.
        write(sdk / "launcher" / "bruvik-launcher-console.exe", console_program());
        write(sdk / "resources" / "launcher.manifest", "<assembly/>");
        write(sdk / "resources" / "bruvik.ico",
              std::string("\0\0\1\0\1\0\1\1\0\0\1\0\40\0\1\0\0\0\26\0\0\0\0", 23));
        // Names the SDK for every run in this world, so that the tests need no --sdk; one given in
        // the arguments is still the one that a refusal test sees reported.
        settings.environment = {{"BRUVIK_ONEFILE_SDK", sdk.string()}};
        // Arguments can be relative to home, and the messages repeat them as typed. The expected
        // phrases therefore hold no scratch path.
        settings.directory = home;
    }

    ToolRun run(const std::vector<std::string>& arguments) {
        return finish_tool(scratch, start_tool(scratch, arguments, settings));
    }
};

TEST(OnefileCli, QuietLeavesTheErrorsAndOnlyThem) {
    World world;
    // What --quiet leaves out: the summary of files, sizes, the payload's share and the time.
    const std::string packed =
        R"( \(4 files, 0\.0 MB packed into 0\.0 MB, \d+\.\d%, in \d+\.\d s\)\n)";
    const struct {
        std::vector<std::string> arguments;
        const char* summary; // a pattern; empty with --quiet
    } cases[] = {
        {{"pack", "--quiet", "app", "-o", "dist/quiet.zeq"}, ""},
        {{"build", "--quiet", "app", "-o", "dist/quiet.exe"}, ""},
        {{"build", "-q", "--payload", "good.zeq", "-o", "dist/quiet-payload.exe"}, ""},
        {{"pack", "app", "-o", "dist/loud.zeq"}, "dist/loud\\.zeq"},
        {{"build", "app", "-o", "dist/loud.exe"}, "dist/loud\\.exe"},
        {{"build", "--payload", "good.zeq", "-o", "dist/loud-payload.exe"},
         R"(dist/loud-payload\.exe \(payload of 0\.0 MB, in \d+\.\d s\)\n)"},
    };
    for (const auto& c : cases) {
        // In each row the value of -o is the last argument, so it serves as the label here and as
        // the file to look for below.
        SCOPED_TRACE(c.arguments.back());
        const ToolRun run = world.run(c.arguments);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        // Standard error stays empty in the loud rows too: the summary belongs to standard output,
        // and the error stream is left for warnings and refusals.
        EXPECT_EQ(run.err, "");
        EXPECT_TRUE(fs::exists(world.home / c.arguments.back()));
        const std::string summary = c.summary;
        if (summary.empty()) {
            EXPECT_EQ(run.out, "");
        } else {
            // The row for a ready payload holds its whole pattern. The rows for a folder hold just
            // the output's name and share the part with the number of files and the sizes.
            const bool of_a_folder = summary.find("payload of") == std::string::npos;
            // Only build makes an executable, so only build has to say where it will unpack.
            const std::string unpacks = c.arguments[0] == "build" ? per_run_line : "";
            // regex_match compares the complete output, not a part of it, so an additional line
            // would fail the test. Sizes are fixed in the patterns, while shares and times may
            // vary.
            EXPECT_TRUE(
                std::regex_match(run.out, std::regex("bruvik-onefile: wrote " + summary +
                                                     (of_a_folder ? packed : "") + unpacks)))
                << run.out;
        }
    }

    const struct {
        std::vector<std::string> arguments;
        const char* phrase;
    } refusals[] = {
        {{"pack", "-q", "nowhere", "-o", "dist/x.zeq"}, "no such folder"},
        {{"build", "--quiet", "app", "-o", "dist/x.exe", "--sdk", "no-sdk"},
         "no launcher SDK found"},
        {{"build", "-q", "app", "-o", "dist/x.exe", "--version", "1"},
         "--version 1: expected four numbers"},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.phrase);
        // With --quiet the refusals keep their full form: one line with the tool's name and exit
        // code 1.
        expect_refusal(world.run(c.arguments), 1, c.phrase);
    }
}

// A record carries a file and nothing else: build and pack name the empty folders that the
// payload leaves out, below the summary (the deepest of them; the first ten of many), and still
// succeed. --quiet leaves the line out with the summary.
TEST(OnefileCli, BuildAndPackNameTheEmptyFoldersThatThePayloadLeavesOut) {
    // build's summary goes on with the line on where the executable unpacks.
    const std::string summary = R"(bruvik-onefile: wrote dist/out\.(zeq|exe) \(4 files, [^)]*\)\n)"
                                R"((bruvik-onefile: per-run: [^\n]*\n)?)";
    const std::string left_out = "bruvik-onefile: left out ";
    std::vector<std::string> many;
    // The zero in e01 to e09 makes the order by name the same as the order by number. So the ten
    // names shown are e01 to e10, and the remaining two are counted.
    for (int i = 1; i <= 12; ++i) {
        many.push_back((i < 10 ? "e0" : "e") + std::to_string(i));
    }
    // In the first row cache holds nothing but the empty folder data. The line names cache\data
    // and does not mention cache, and it sorts before logs.
    const struct {
        std::vector<std::string> folders; // made empty in the application folder
        std::string line;
    } cases[] = {
        {{"logs", "cache/data"},
         "2 empty folders, as a payload holds files only: 'cache\\data', 'logs'\n"},
        {{"sub/empty"}, "1 empty folder, as a payload holds files only: 'sub\\empty'\n"},
        {many,
         "12 empty folders, as a payload holds files only: 'e01', 'e02', 'e03', 'e04', 'e05', "
         "'e06', 'e07', 'e08', 'e09', 'e10', and 2 more\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        World world;
        for (const std::string& folder : c.folders) {
            fs::create_directories(world.home / "app" / folder);
        }
        for (const char* output : {"dist/out.zeq", "dist/out.exe"}) {
            const std::string command = fs::path(output).extension() == ".zeq" ? "pack" : "build";
            const ToolRun run = world.run({command, "app", "-o", output});
            EXPECT_EQ(run.exit_code, 0) << run.err;
            EXPECT_EQ(run.err, "");
            // The output is split where the line on the folders begins. What stands before it must
            // be the usual summary, what follows must equal the row's text to the end, so the line
            // has to come last.
            const std::size_t line = run.out.find(left_out);
            ASSERT_NE(line, std::string::npos) << run.out;
            EXPECT_TRUE(std::regex_match(run.out.substr(0, line), std::regex(summary))) << run.out;
            EXPECT_EQ(run.out.substr(line + left_out.size()), c.line);
            const ToolRun list = world.run({"list", output});
            // Folders do not enter the count: the payload has the same four files as without them.
            EXPECT_NE(list.out.find("(4 files;"), std::string::npos) << list.out;
            const ToolRun quiet = world.run({command, "-q", "app", "-o", output});
            EXPECT_EQ(quiet.exit_code, 0) << quiet.err;
            EXPECT_EQ(quiet.out, "");
        }
    }
}

TEST(OnefileCli, NoRunChangesAUsersFileAndOutputsAreNeverInputs) {
    const struct {
        const char* what;
        std::vector<std::string> arguments; // run in the world's home
        int exit_code;
        // One field serves both outcomes: part of the message for a refusal, and a name that the
        // finished output must list for a success.
        const char* phrase; // in the refusal; when the run succeeds, in the output's listing
        // A row that succeeds must hold exactly its output here, since the first entry is what
        // gets listed afterwards. A row that is refused leaves it empty, which demands that
        // nothing in home changes.
        std::set<std::string> changed; // may differ afterwards; after a success, the output
        std::function<void(World&)> arrange = {};
        // A second round matters where the output lies in the folder being packed. By then the
        // first round's output is there and must be replaced without being taken as an input.
        int runs = 1;
        // A name that the output must not contain, checked after a success: the output itself, for
        // the rows that write into their own folder.
        const char* not_listed = nullptr;
    } cases[] = {
        // The output is never one of the inputs.
        {"pack over a file of the folder",
         {"pack", "app", "-o", "app/notes.txt"},
         1,
         "-o app/notes.txt would overwrite notes.txt of app, a file to be packed",
         {}},
        {"pack over the main library",
         {"pack", "app", "-o", "app/main.dll"},
         1,
         "would overwrite main.dll of app",
         {}},
        {"build over the main library",
         {"build", "app", "-o", "app/main.dll"},
         1,
         "would overwrite main.dll of app",
         {}},
        {"a file of the folder spelt another way",
         {"pack", "app", "-o", "app/sub/../notes.txt"},
         1,
         "would overwrite notes.txt of app",
         {}},
        {"a file of the folder through a link to the folder",
         {"pack", "app", "-o", "alias/notes.txt"},
         1,
         "would overwrite notes.txt of app",
         {},
         [](World& world) { make_link(world.home / "alias", "app"); }},
        {"a file that the folder links to",
         {"pack", "app", "-o", "ext/plugins/p.dll"},
         1,
         "would overwrite plugins\\p.dll of app",
         {}},
        {"pack into the folder, twice",
         {"pack", "app", "-o", "app/app.zeq"},
         0,
         "notes.txt",
         {"app/app.zeq"},
         {},
         2,
         "app.zeq"},
        {"build into the folder, twice",
         {"build", "app", "-o", "app/app.exe"},
         0,
         "notes.txt",
         {"app/app.exe"},
         {},
         2,
         "app.exe"},
        {"build beside files named like the temporaries",
         {"build", "app", "-o", "dist/app.exe"},
         0,
         "main.dll",
         {"dist/app.exe"}},
        {"build -o the --icon file",
         {"build", "app", "-o", "app.ico", "--icon", "app.ico"},
         1,
         "-o app.ico is the --icon file",
         {}},
        {"build -o the --payload file",
         {"build", "--payload", "good.zeq", "-o", "good.zeq"},
         1,
         "-o good.zeq is the --payload file",
         {}},
        {"an output that is a folder",
         {"pack", "app", "-o", "dist"},
         1,
         "cannot write dist: it is a folder",
         {}},
        // An existing output is replaced only by a complete new one.
        {"a pack that fails while writing",
         {"pack", "app", "-o", "dist/app.zeq"},
         1,
         "cannot write the payload",
         {},
         [](World& world) {
             // The earlier output is there before the run, and as it is not in changed, it must
             // come through the failed write with its old contents.
             write(world.home / "dist" / "app.zeq", "an earlier payload");
             // 64 KiB that do not compress, against a limit of 16 KiB for a file: the payload is
             // certain to hit the limit while it is being written. Contents that compress well
             // could fit and the run would succeed.
             write(world.home / "app" / "noise.bin", noise(64 << 10));
             world.settings.file_size_limit = 16 << 10;
         }},
        {"a build whose launcher cannot be copied",
         {"build", "app", "-o", "dist/app.exe"},
         1,
         "data follows the executable's last section",
         {},
         [](World& world) {
             write(world.home / "dist" / "app.exe", "an earlier executable");
             // The minimal image ends with its last section, so the added text is data beyond it.
             // The refusal must come before the existing executable is touched.
             write(world.sdk / "launcher" / "bruvik-launcher.exe", minimal_launcher() + "appended");
         }},
        // Links are followed, to folders too, but not round in a circle.
        {"a link to a folder",
         {"pack", "app", "-o", "dist/app.zeq"},
         0,
         "plugins\\p.dll",
         {"dist/app.zeq"}},
        {"a link to the folder that holds it",
         {"pack", "app", "-o", "dist/app.zeq"},
         1,
         "the link 'app/sub/up' leads back to '",
         {},
         [](World& world) { make_link(world.home / "app" / "sub" / "up", ".."); }},
        {"a link to its own folder",
         {"pack", "app", "-o", "dist/app.zeq"},
         1,
         "the link 'app/sub/here' leads back to '",
         {},
         [](World& world) { make_link(world.home / "app" / "sub" / "here", "."); }},
        {"a link to the root",
         {"pack", "app", "-o", "dist/app.zeq"},
         1,
         "the link 'app/sub/top' leads back to '/', a folder that holds it",
         {},
         [](World& world) { make_link(world.home / "app" / "sub" / "top", "/"); }},
        {"a link back from a linked folder outside",
         {"build", "app", "-o", "dist/app.exe"},
         1,
         "the link 'app/plugins/back' leads back to '",
         {},
         [](World& world) { make_link(world.home / "ext" / "plugins" / "back", "../../app"); }},
        // build --payload embeds only what decodes to a complete list of files.
        {"--payload of a file that is no payload",
         {"build", "--payload", "app/notes.txt", "-o", "p.exe"},
         1,
         "--payload app/notes.txt: the payload does not begin with the magic ZEQ",
         {}},
        {"--payload of an empty file",
         {"build", "--payload", "empty.bin", "-o", "p.exe"},
         1,
         "--payload empty.bin: the payload does not begin with the magic ZEQ",
         {},
         [](World& world) { write(world.home / "empty.bin", ""); }},
        {"--payload of a damaged stream",
         {"build", "--payload", "damaged.zeq", "-o", "p.exe"},
         1,
         "--payload damaged.zeq: the compressed stream is damaged",
         {},
         [](World& world) { write(world.home / "damaged.zeq", "ZEQ and nothing that decodes"); }},
        {"--payload that ends inside a record",
         {"build", "--payload", "cut.zeq", "-o", "p.exe"},
         1,
         "--payload cut.zeq: the payload ends in the record header of 'main.dll'",
         {},
         [](World& world) {
             // The header of main.dll takes 26 bytes, so 25 lose the last byte of the size. The
             // shortened stream is compressed afterwards into a whole frame: the decompressor has
             // nothing to complain about, and the record reader has to notice the end.
             write(world.home / "cut.zeq", zeq(one_record("main.dll", "MZ library").substr(0, 25)));
         }},
        {"--payload without a terminator",
         {"build", "--payload", "open.zeq", "-o", "p.exe"},
         1,
         "--payload open.zeq: the payload ends in the record header after 'main.dll'",
         {},
         [](World& world) { write(world.home / "open.zeq", zeq(one_record("main.dll", "MZ"))); }},
        {"--payload without files",
         {"build", "--payload", "none.zeq", "-o", "p.exe"},
         1,
         "--payload none.zeq: the payload holds no files",
         {},
         [](World& world) { write(world.home / "none.zeq", zeq(std::string(2, '\0'))); }},
        {"--payload that is well formed",
         {"build", "--payload", "good.zeq", "-o", "p.exe"},
         0,
         "main.dll",
         {"p.exe"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        World world;
        if (c.arrange) {
            c.arrange(world);
        }
        // Taken after arrange, so that what the row adds belongs to the state that must be
        // preserved.
        const Tree before = snapshot(world.home);
        for (int round = 0; round < c.runs; ++round) {
            const ToolRun run = world.run(c.arguments);
            if (c.exit_code != 0) {
                expect_refusal(run, c.exit_code, c.phrase);
            } else {
                ASSERT_EQ(run.exit_code, 0) << run.err;
            }
        }
        // Lifts the limit that a row may have set, so that it does not act on any later run in
        // this world.
        world.settings.file_size_limit = 0;
        // Files that the tool makes on the way would show up here too: a leftover beside the
        // output counts as an entry that appeared.
        expect_only_changed(before, snapshot(world.home), c.changed);
        if (c.exit_code == 0) {
            const ToolRun list = world.run({"list", *c.changed.begin()});
            EXPECT_EQ(list.exit_code, 0) << list.err;
            EXPECT_NE(list.out.find(c.phrase), std::string::npos) << list.out;
            if (c.not_listed != nullptr) {
                EXPECT_EQ(list.out.find(c.not_listed), std::string::npos) << list.out;
            }
        }
    }
}

// build --run: the SDK's runner library comes first, its settings record with it, and no file of
// the folder may take either's place on Windows.
TEST(OnefileCli, BuildRunPutsTheRunnerFirstAndRefusesWhatWouldTakeItsPlace) {
    // Plain text is enough for the runner, since the tool packs the library as it finds it in the
    // SDK and nothing here starts it. Its 21 bytes show up in the listing.
    const std::string runner = "MZ the runner library";
    const struct {
        const char* what;
        std::vector<std::string> options; // after build app
        const char* phrase;               // in the refusal; nullptr: built
        std::function<void(World&)> arrange = {};
        // The row that names the program itself as the output overrides this; the others write
        // beside the folder.
        const char* output = "dist/app.exe";
    } cases[] = {
        {"a program and its run-args",
         {"--run", "bin/prog.exe", "--run-args", "-v \"x y\""},
         nullptr,
         [](World& world) {
             // Below the top level a file of the runner's name is only the user's own.
             write(world.home / "app" / "sub" / "bruvik-onefile-run.dll", "MZ the user's");
         }},
        {"a file of the runner library's name",
         {"--run", "bin/prog.exe"},
         "app holds 'Bruvik-OneFile-Run.DLL', a name that --run keeps for its own records; "
         "rename the file",
         [](World& world) { write(world.home / "app" / "Bruvik-OneFile-Run.DLL", "MZ"); }},
        {"a file of the settings record's name",
         {"--run", "bin/prog.exe"},
         "app holds 'bruvik-onefile-run.cfg', a name that --run keeps",
         [](World& world) { write(world.home / "app" / "bruvik-onefile-run.cfg", ""); }},
        {"a program that is not there",
         {"--run", "bin/none.exe"},
         "--run bin/none.exe: no such file in app"},
        {"a program outside the folder", {"--run", "../ext/plugins/p.dll"}, "'..' component"},
        {"a program given by an absolute name",
         {"--run", "/bin/sh"},
         "--run /bin/sh: an absolute name"},
        {"the output as the program",
         {"--run", "bin/prog.exe"},
         "-o app/bin/prog.exe is the --run program",
         {},
         "app/bin/prog.exe"},
        {"run-args that are not UTF-8",
         {"--run", "bin/prog.exe", "--run-args", "\xC3"},
         "--run-args: not valid UTF-8"},
        {"an SDK without the runner library",
         {"--run", "bin/prog.exe"},
         "has no launcher/bruvik-run.dll, which --run needs",
         [](World& world) { fs::remove(world.sdk / "launcher" / "bruvik-run.dll"); }},
        {"a program that is a text file",
         {"--run", "notes.txt"},
         "--run notes.txt: not a Windows program; --run names a 64-bit Windows program (.exe) in "
         "APP_DIR"},
        {"a program that is a library",
         {"--run", "lib.dll"},
         "--run lib.dll: a library (DLL), not a program; --run names a 64-bit Windows program",
         [](World& world) { write(world.home / "app" / "lib.dll", main_library_image()); }},
        {"a 32-bit program",
         {"--run", "old.exe"},
         "--run old.exe: a 32-bit x86 program; --run names a 64-bit Windows program",
         [](World& world) {
             ImageShape shape;
             // The same pair of fields as for a 32-bit library, without the flag for a DLL, so the
             // tool must call it a program and give its machine as the reason.
             shape.machine = 0x14C;
             shape.pe32_plus = false;
             write(world.home / "app" / "old.exe", windows_image(shape));
         }},
        {"a program of another subsystem",
         {"--run", "driver.exe"},
         "--run driver.exe: a program for subsystem 1, neither a console nor a GUI program",
         [](World& world) {
             ImageShape shape;
             shape.subsystem = 1;
             write(world.home / "app" / "driver.exe", windows_image(shape));
         }},
        {"run-args that leave no room for the program",
         {"--run", "bin/prog.exe", "--run-args", std::string(30000, 'x')},
         "--run-args: 30000 UTF-16 units; a command line leaves room for at most 28670"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        World world;
        // The common files come before arrange, because one row takes the runner library away
        // again. In the other order it would be written back and the refusal would not come.
        write(world.sdk / "launcher" / "bruvik-run.dll", runner);
        write(world.home / "app" / "bin" / "prog.exe", console_program());
        if (c.arrange) {
            c.arrange(world);
        }
        const Tree before = snapshot(world.home);
        std::vector<std::string> arguments = {"build", "app", "-o", c.output};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        const ToolRun run = world.run(arguments);
        if (c.phrase != nullptr) {
            expect_refusal(run, 1, c.phrase);
            // The refusal leaves home as it was, including the file that took a name kept for the
            // runner.
            expect_only_changed(before, snapshot(world.home), {});
            continue;
        }
        ASSERT_EQ(run.exit_code, 0) << run.err;
        expect_only_changed(before, snapshot(world.home), {"dist/app.exe"});
        const ToolRun list = world.run({"list", "dist/app.exe"});
        // The settings: "bin\prog.exe" and the run-args in UTF-16, each closed by a 0x0000.
        const std::string settings_size = std::to_string(2 * (12 + 1 + 8 + 1));
        // The runner must stand in the first line, in the place that a main library takes
        // otherwise. Its size, 21, is padded with ten blanks to the 12 columns of the listing.
        EXPECT_EQ(list.out.substr(0, list.out.find('\n') + 1),
                  std::string(12 - std::to_string(runner.size()).size(), ' ') +
                      std::to_string(runner.size()) + "  bruvik-onefile-run.dll\n");
        EXPECT_NE(list.out.find("          " + settings_size + "  bruvik-onefile-run.cfg\n"),
                  std::string::npos)
            << list.out;
        // The user's own files follow, and among them the one in sub that merely shares the
        // runner's name: the name is kept for the runner at the top level alone.
        for (const char* name : {"  bin\\prog.exe\n", "  main.dll\n", "  notes.txt\n",
                                 "  sub\\bruvik-onefile-run.dll\n"}) {
            EXPECT_NE(list.out.find(name), std::string::npos) << name << list.out;
        }
    }
}

// UTF-16 as UTF-8; the test's names hold no lone surrogates.
std::string utf8(std::u16string_view units) {
    std::string text;
    for (std::size_t i = 0; i < units.size(); ++i) {
        std::uint32_t code = units[i];
        // A high and a low surrogate form one code point, and the increment takes the second unit
        // with it. D834 DD1E becomes 0x10000 + 0xD000 + 0x11E = U+1D11E.
        if (code >= 0xD800 && code < 0xDC00 && i + 1 < units.size()) {
            code = 0x10000 + ((code - 0xD800) << 10) + (units[++i] - 0xDC00);
        }
        if (code < 0x80) {
            text += static_cast<char>(code);
        } else if (code < 0x800) {
            // Two bytes hold up to 11 bits, five in the first byte and six in the second. U+00C4
            // becomes C3 84.
            text += static_cast<char>(0xC0 | code >> 6);
            text += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            text += static_cast<char>(0xE0 | code >> 12);
            text += static_cast<char>(0x80 | (code >> 6 & 0x3F));
            text += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            // Four bytes for code points beyond 16 bits: the top bits first, then three groups of
            // six. U+1D11E becomes F0 9D 84 9E.
            text += static_cast<char>(0xF0 | code >> 18);
            text += static_cast<char>(0x80 | (code >> 12 & 0x3F));
            text += static_cast<char>(0x80 | (code >> 6 & 0x3F));
            text += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return text;
}

// The words as one shell command, each quoted.
std::string shell_command(const std::vector<std::string>& words) {
    std::string command;
    for (const std::string& word : words) {
        command += "'";
        for (const char c : word) {
            // A single quote cannot stand inside single quotes. It closes the quoted part, adds a
            // quote escaped by a backslash and opens the next part: it's becomes 'it'\''s'.
            command += c == '\'' ? std::string("'\\''") : std::string(1, c);
        }
        command += "' ";
    }
    return command;
}

// A table name as a file below a folder on Linux: '\' becomes '/'. Empty when Linux cannot
// hold it (a '/' or a NUL of its own, an empty, '.' or '..' component, a leading '\', a
// component over NAME_MAX bytes).
std::string as_linux_path(std::u16string_view name) {
    // These names either mean another path on Linux or cannot be written there at all. A '/' of
    // the name's own, for example, would turn into a separator, and the test would then pack a
    // different name from the one in the table.
    if (name.empty() || name.front() == u'\\' || name.back() == u'\\' ||
        name.find(u'/') != std::u16string_view::npos ||
        name.find(u'\0') != std::u16string_view::npos ||
        name.find(u"\\\\") != std::u16string_view::npos) {
        return "";
    }
    std::u16string path(name);
    std::replace(path.begin(), path.end(), u'\\', u'/');
    const std::string text = utf8(path);
    // Looks for the component at the start of the path and after a separator. A name such as
    // a..b.txt or .hidden has no slash right after the dots and passes.
    for (const char* dots : {"./", "../"}) {
        if (text.rfind(dots, 0) == 0 || text.find(std::string("/") + dots) != std::string::npos) {
            return "";
        }
    }
    // NAME_MAX counts bytes of UTF-8, not UTF-16 units, so the lengths are taken from the
    // converted text. The last component ends at the text's size, which puts start one beyond it
    // and ends the loop.
    for (std::size_t start = 0; start <= text.size();) {
        const std::size_t end = std::min(text.find('/', start), text.size());
        if (end - start > NAME_MAX) {
            return "";
        }
        start = end + 1;
    }
    return text;
}

// A table name as make_test_payload takes it (UTF-8, a control unit as {U+XXXX}), or with
// escape "<0x%02X>" as the tool's messages show it.
std::string as_generator_name(std::u16string_view name, const char* escape_format = "{U+%04X}") {
    std::string text;
    std::size_t start = 0;
    // Runs one step beyond the last unit, so that the stretch after the last control unit is added
    // by the same code as the others.
    for (std::size_t i = 0; i <= name.size(); ++i) {
        if (i == name.size() || name[i] < 0x20) {
            text += utf8(name.substr(start, i - start));
            if (i < name.size()) {
                char escape[16];
                std::snprintf(escape, sizeof escape, escape_format, static_cast<unsigned>(name[i]));
                text += escape;
            }
            start = i + 1;
        }
    }
    return text;
}

// The one table of names, through every door of the tool: packing a folder that holds them
// (where Linux can), and `verify` and `build --payload` of a payload of either form that
// holds them. A refused name is named in a one-line message; the names that must pass pass.
TEST(OnefileCli, EveryCommandAppliesTheOneNameRule) {
    World world;
    for (const PayloadNameCase& c : payload_name_cases()) {
        const std::string shown = as_generator_name(c.names.back());
        SCOPED_TRACE(shown);
        const bool refused = !c.refused.empty();
        // Spelt as the tool shows it, with <0x09> for a tab, because it is compared with messages;
        // the label above keeps the generator's spelling.
        const std::string refused_text = refused ? as_generator_name(c.refused, "<0x%02X>") : "";
        const std::string named = "'" + refused_text + "'";

        // Packing a folder.
        std::set<std::string> paths;
        bool packable = true;
        for (const std::u16string_view name : c.names) {
            const std::string path = as_linux_path(name);
            // The insertion fails for a name that is already there. The row with same.txt twice is
            // thus left to the payloads made by the generator, since a folder cannot hold one name
            // twice.
            packable = packable && !path.empty() && paths.insert(path).second;
        }
        if (packable) {
            const fs::path folder = world.scratch.path() / "folder";
            // Starts every row with an empty folder; names of an earlier row could collide with
            // this one's.
            fs::remove_all(folder);
            write(folder / "main.dll", "MZ");
            for (const std::string& path : paths) {
                write(folder / path, path);
            }
            const ToolRun pack =
                run_tool(world.scratch, {"pack", folder.string(), "-o",
                                         (world.scratch.path() / "p.zeq").string()});
            if (refused) {
                expect_refusal(pack, 1, named + " of " + folder.string() + " cannot be unpacked");
                EXPECT_NE(pack.err.find(c.why), std::string::npos) << pack.err;
            } else {
                EXPECT_EQ(pack.exit_code, 0) << pack.err;
            }
            // Clears the output for the next row. After a refusal there is nothing to remove,
            // which fs::remove accepts.
            fs::remove(world.scratch.path() / "p.zeq");
        }

        // A payload written by another writer, in either form.
        for (const bool indexed : {false, true}) {
            SCOPED_TRACE(indexed ? "indexed" : "sequential");
            const fs::path payload = world.scratch.path() / "names.zeq";
            std::vector<std::string> arguments = {MAKE_TEST_PAYLOAD_PATH, payload.string(),
                                                  "--record", "main.dll=100", "--checksum"};
            for (const std::u16string_view name : c.names) {
                arguments.push_back("--record");
                // Ten bytes of contents are enough for each of the row's names; main.dll comes
                // first, as a payload begins with its main library.
                arguments.push_back(as_generator_name(name) + "=10");
            }
            if (indexed) {
                arguments.push_back("--indexed");
            }
            ASSERT_EQ(std::system(shell_command(arguments).c_str()), 0) << shell_command(arguments);
            const ToolRun verify = run_tool(world.scratch, {"verify", payload.string()});
            const ToolRun build =
                world.run({"build", "--payload", payload.string(), "-o", "names.exe"});
            if (!refused) {
                EXPECT_EQ(verify.exit_code, 0) << verify.err;
                EXPECT_NE(verify.out.find(": intact ("), std::string::npos) << verify.out;
                EXPECT_EQ(build.exit_code, 0) << build.err;
                // Removed at once, so that the check for a refused row, that no names.exe exists,
                // cannot meet one from an earlier success.
                fs::remove(world.home / "names.exe");
                continue;
            }
            // A NUL ends a name in the record stream: what follows it is no record.
            const bool nul = c.refused.find(u'\0') != std::u16string_view::npos;
            const std::string record =
                nul ? "" : "the record " + named + " has a name that the launcher refuses: ";
            const std::string why = nul ? "" : c.why;
            expect_refusal(verify, 1, payload.string() + ": damaged: " + record);
            EXPECT_NE(verify.err.find(why), std::string::npos) << verify.err;
            // A damaged payload must produce no verdict on standard output, just the refusal on
            // the other stream.
            EXPECT_EQ(verify.out, "");
            expect_refusal(build, 1, "--payload " + payload.string() + ": " + record);
            EXPECT_NE(build.err.find(why), std::string::npos) << build.err;
            EXPECT_FALSE(fs::exists(world.home / "names.exe"));
        }
    }
}

TEST(OnefileCli, AStoppedPackLeavesNoTemporaryAndTheEarlierOutput) {
    World world;
    // Long enough to pack that the tool is stopped halfway.
    write(world.home / "app" / "noise.bin", noise(32 << 20));
    write(world.home / "dist" / "app.zeq", "an earlier payload");
    const Tree before = snapshot(world.home);
    const pid_t child = start_tool(
        world.scratch, {"pack", "app", "-o", "dist/app.zeq", "--level", "19"}, world.settings);
    bool temporary_seen = false;
    // Waits at least 20 seconds in all, in steps of a millisecond, and goes on as soon as a hidden
    // file turns up in the output's folder. The world puts no hidden file there itself, so the
    // first one is the tool's temporary.
    for (int wait = 0; wait < 20000 && !temporary_seen; ++wait) {
        for (const fs::directory_entry& entry : fs::directory_iterator(world.home / "dist")) {
            temporary_seen = temporary_seen || entry.path().filename().string()[0] == '.';
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(temporary_seen);
    kill(child, SIGTERM);
    int signal_number = 0;
    const ToolRun run = finish_tool(world.scratch, child, &signal_number);
    // The tool must end by the signal itself and not by an exit code of its own, so that whoever
    // started it sees that it was stopped. The comparison below then proves that it cleaned up
    // first.
    EXPECT_EQ(signal_number, SIGTERM) << run.exit_code << run.err;
    expect_only_changed(before, snapshot(world.home), {});
}

// The tool's temporaries in folder: files named as the tool names them.
std::vector<fs::path> temporaries_in(const fs::path& folder) {
    // Two forms match: the name with a process id before the 16 hexadecimal digits, and the older
    // one without it. The folder's own entries are searched, not those of its subfolders.
    static const std::regex name(R"(\.bruvik-onefile-(\d+-)?[0-9a-f]{16}\.tmp)");
    std::vector<fs::path> found;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        if (std::regex_match(entry.path().filename().string(), name)) {
            found.push_back(entry.path());
        }
    }
    return found;
}

// Starts a pack of world's app into app/app.zeq that takes long, and returns once its temporary
// is there, inside the folder being packed.
pid_t start_slow_pack(World& world, fs::path& temporary) {
    write(world.home / "app" / "noise.bin", noise(32 << 20));
    const pid_t child = start_tool(
        world.scratch, {"pack", "app", "-o", "app/app.zeq", "--level", "19", "-q"}, world.settings);
    std::vector<fs::path> found;
    // waitpid with WNOHANG returns 0 while the child runs. If the pack ends early, the loop stops
    // instead of waiting for a file that will not come.
    while (found.empty() && waitpid(child, nullptr, WNOHANG) == 0) {
        found = temporaries_in(world.home / "app");
    }
    EXPECT_EQ(found.size(), 1u);
    temporary = found.empty() ? fs::path() : found[0];
    return child;
}

// What a payload lists, as names.
std::set<std::string> listed_names(World& world, const std::string& payload) {
    const ToolRun list = world.run({"list", payload});
    EXPECT_EQ(list.exit_code, 0) << list.err;
    std::set<std::string> names;
    std::istringstream lines(list.out);
    for (std::string line; std::getline(lines, line);) {
        // The name begins in column 14, after 12 columns of size and two blanks. The closing line
        // with the totals has a parenthesis there and is passed over, so the users' names in these
        // tests must not begin with one.
        if (line.size() > 14 && line[14] != '(') {
            names.insert(line.substr(14));
        }
    }
    return names;
}

// A build into the folder while another one runs there: neither packs the other's temporary,
// and the running one's temporary gets no warning. The first is held stopped while the second
// runs, so that its temporary is there all the time.
TEST(OnefileCli, TwoBuildsIntoTheFolderPackOnlyTheUsersFiles) {
    World world;
    const std::set<std::string> users = {"main.dll", "noise.bin", "notes.txt", "plugins\\p.dll",
                                         "sub\\data.bin"};
    fs::path temporary;
    const pid_t first = start_slow_pack(world, temporary);
    ASSERT_FALSE(temporary.empty());
    // A stopped process still exists and keeps its files open, so the second build meets the
    // temporary for its whole run, however fast or slow it is.
    kill(first, SIGSTOP);
    const ToolRun second = world.run({"build", "app", "-o", "app/app.exe", "--level", "1"});
    EXPECT_EQ(second.exit_code, 0) << second.err;
    // The temporary of a build that is still alive is passed over without a word; a warning would
    // tell the user to care about a file that is about to go.
    EXPECT_EQ(second.err, "");
    // The names leave out app.exe, app.zeq and the temporary, and still hold the linked file and
    // the noise that the test added.
    EXPECT_EQ(listed_names(world, "app/app.exe"), users);
    kill(first, SIGCONT);
    int signal_number = 0;
    const ToolRun first_run = finish_tool(world.scratch, first, &signal_number);
    EXPECT_EQ(first_run.exit_code, 0) << first_run.err << " signal " << signal_number;
    // The first one's folder scan was over before the executable came; its payload holds the
    // user's files alone too.
    EXPECT_EQ(listed_names(world, "app/app.zeq"), users);
    // Both builds have ended, so neither may have left a temporary in the folder.
    EXPECT_TRUE(temporaries_in(world.home / "app").empty());
}

// A build killed with SIGKILL cannot remove its temporary. The next build leaves it out of
// the payload, names it in a warning, and leaves it where it is.
TEST(OnefileCli, ATemporaryLeftByAKilledBuildIsNotPackedAndIsNamed) {
    World world;
    fs::path temporary;
    const pid_t killed = start_slow_pack(world, temporary);
    ASSERT_FALSE(temporary.empty());
    kill(killed, SIGKILL);
    int signal_number = 0;
    // Waiting also takes the dead child out of the process table. Until then its process id would
    // still exist, and the temporary could pass for that of a running build.
    finish_tool(world.scratch, killed, &signal_number);
    ASSERT_EQ(signal_number, SIGKILL);
    ASSERT_TRUE(fs::exists(temporary));
    // And one of the form that earlier builds of the tool left.
    const fs::path older = world.home / "app" / "sub" / ".bruvik-onefile-0123456789abcdef.tmp";
    write(older, "left by an earlier tool");
    const Tree before = snapshot(world.home);

    const ToolRun build = world.run({"build", "app", "-o", "dist/app.exe", "--level", "1"});
    EXPECT_EQ(build.exit_code, 0) << build.err;
    for (const fs::path& leftover : {temporary, older}) {
        // The warning begins with the folder as it was typed, so the expected path is put together
        // from app/ and the part below it.
        const std::string relative =
            "app/" + leftover.lexically_relative(world.home / "app").string();
        EXPECT_NE(build.err.find("bruvik-onefile: warning: " + relative +
                                 " is a temporary file that an earlier build left behind; it is "
                                 "not packed\n"),
                  std::string::npos)
            << build.err;
    }
    EXPECT_EQ(listed_names(world, "dist/app.exe"),
              (std::set<std::string>{"main.dll", "noise.bin", "notes.txt", "plugins\\p.dll",
                                     "sub\\data.bin"}));
    // The output is the one permitted difference: both leftovers must still be there with their
    // contents. The tool reports them and leaves the removal to the user.
    expect_only_changed(before, snapshot(world.home), {"dist/app.exe"});
    // Quiet: errors only.
    const ToolRun quiet = world.run({"build", "app", "-o", "dist/app.exe", "--level", "1", "-q"});
    EXPECT_EQ(quiet.exit_code, 0);
    EXPECT_EQ(quiet.err, "");
}

TEST(OnefileCli, HelpSaysWhatIsLeftOut) {
    ScratchDirectory scratch;
    for (const char* command : {"build", "pack"}) {
        const ToolRun run = run_tool(scratch, {command, "--help"});
        // The phrase runs across a line break of the help text, so a change in how the help is
        // wrapped fails this test too.
        EXPECT_NE(run.out.find("The tool's own temporary\nfiles (.bruvik-onefile-PID-RANDOM.tmp"),
                  std::string::npos)
            << run.out;
    }
}

TEST(OnefileCli, HelpSaysThatLinksAreFollowed) {
    ScratchDirectory scratch;
    for (const char* command : {"build", "pack"}) {
        const ToolRun run = run_tool(scratch, {command, "--help"});
        EXPECT_NE(run.out.find("Symbolic links in APP_DIR are followed, links to folders as well "
                               "as links to files"),
                  std::string::npos)
            << run.out;
    }
}

// Where the Zstandard frames of a payload file lie: after the magic, up to the standard
// trailer.
std::vector<std::pair<std::size_t, std::size_t>> payload_frames(const std::string& payload) {
    std::vector<std::pair<std::size_t, std::size_t>> frames;
    // Begins after the three bytes of ZEQ and ends before the trailer's nine, so the payload must
    // be longer than these together. Skippable frames, such as the one with the index, are
    // returned among the others; a caller that wants data must sort them out.
    for (std::size_t at = 3; at < payload.size() - 9;) {
        const std::size_t size =
            ZSTD_findFrameCompressedSize(payload.data() + at, payload.size() - 9 - at);
        if (ZSTD_isError(size)) {
            ADD_FAILURE() << "no frame at " << at << ": " << ZSTD_getErrorName(size);
            // Without a size there is no way to tell where the next frame begins, so the walk ends
            // with what it has found.
            break;
        }
        frames.emplace_back(at, size);
        at += size;
    }
    return frames;
}

TEST(OnefileCli, PackGivesEveryFrameAContentChecksumUnlessToldNot) {
    ScratchDirectory scratch;
    const fs::path app = make_application(scratch);
    // Large enough for several compression jobs on several threads.
    std::mt19937 random(7);
    std::string bulk(40 << 20, '\0');
    for (char& byte : bulk) {
        // Sixteen different letters carry four bits in each byte, so the data shrinks to about
        // half and keeps the compressor at work on real input. The fixed seed gives the same
        // 41943040 bytes in every run; with the folder's 100022 they make the 42043062 of the
        // verdicts.
        byte = static_cast<char>('a' + random() % 16);
    }
    write(app / "bulk.bin", bulk);
    // The indexed form's frames declare their content size as well: only the checksum flag
    // (0x04) of the descriptor is compared.
    const struct {
        std::vector<std::string> options;
        unsigned char descriptor; // frame header descriptor: 0x04 with the checksum flag
        const char* verdict;
    } cases[] = {
        {{"--single-frame"},
         0x04,
         ": intact (4 files, 42043062 bytes; every frame's checksum matches)\n"},
        {{"--single-frame", "--no-checksum"},
         0x00,
         ": decodes (4 files, 42043062 bytes), but its frame carries no checksum: damage "
         "inside it would go unnoticed\n"},
        {{}, 0x04, ": intact (4 files, 42043062 bytes; every frame's checksum matches)\n"},
        {{"--no-checksum"},
         0x00,
         ": decodes (4 files, 42043062 bytes), but 2 of its 2 frames carry no checksum: "
         "damage inside them would go unnoticed\n"},
    };
    std::vector<std::uintmax_t> sizes;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.verdict);
        const fs::path payload = scratch.path() / "app.zeq";
        std::vector<std::string> arguments = {"pack",           app.string(), "-o",
                                              payload.string(), "--level",    "1"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        ASSERT_EQ(run_tool(scratch, arguments).exit_code, 0);
        const std::string bytes = slurp(payload);
        const auto frames = payload_frames(bytes);
        ASSERT_FALSE(frames.empty());
        std::size_t data_frames = 0;
        for (const auto& [offset, size] : frames) {
            // Skippable frames have no descriptor and no checksum, so the byte tested below would
            // be part of their contents.
            if (ZSTD_isSkippableFrame(bytes.data() + offset, size)) {
                continue;
            }
            ++data_frames;
            // The frame's magic takes four bytes, and the descriptor follows it. The mask leaves
            // the checksum flag alone, whatever the other bits say.
            EXPECT_EQ(static_cast<unsigned char>(bytes[offset + 4]) & 0x04, c.descriptor) << offset;
        }
        // Takes the checksums' own bytes off the size, four for each data frame that has one. What
        // is left must be equal between a pack with checksums and one without, and the two lines
        // after the loop compare just that.
        sizes.push_back(bytes.size() - 4 * data_frames * (c.descriptor == 0x04 ? 1 : 0));
        const ToolRun verify = run_tool(scratch, {"verify", payload.string()});
        EXPECT_EQ(verify.exit_code, 0) << verify.err;
        EXPECT_EQ(verify.out, payload.string() + c.verdict);
        EXPECT_EQ(verify.err, "");
    }
    // The checksum is all that differs: four bytes a frame.
    EXPECT_EQ(sizes[0], sizes[1]);
    EXPECT_EQ(sizes[2], sizes[3]);
}

// The blocks of a payload's first frame (after ZEQ, the frame magic, the frame header
// descriptor and the window descriptor): where each header lies and how many bytes follow it.
std::vector<std::pair<std::size_t, std::size_t>> first_frame_blocks(const std::string& payload) {
    std::vector<std::pair<std::size_t, std::size_t>> blocks;
    // Fits a frame whose header is six bytes long, the magic and two descriptors, as the first
    // frame of a --single-frame payload is here. A header with a content size or a dictionary
    // would move the blocks.
    for (std::size_t at = 9; at + 3 <= payload.size();) {
        // Three bytes, the lowest first: bit 0 marks the last block, bits 1 and 2 give the type,
        // and the rest is the size. The bytes 00 00 10 read as 0x100000, a raw block of 131072
        // bytes with more to follow.
        const unsigned header = static_cast<unsigned char>(payload[at]) |
                                static_cast<unsigned char>(payload[at + 1]) << 8 |
                                static_cast<unsigned char>(payload[at + 2]) << 16;
        const std::size_t contents = ((header >> 1) & 3) == 1 ? 1 : header >> 3; // RLE: one byte
        blocks.emplace_back(at, contents);
        at += 3 + contents;
        if (header & 1) {
            break;
        }
    }
    return blocks;
}

TEST(OnefileCli, ListAndVerifySayWhichFileADamageFallsInto) {
    ScratchDirectory scratch;
    const fs::path app = scratch.path() / "app";
    write(app / "main.dll", "MZ main library");
    write(app / "readme.txt", "read me");
    // Noise, which level 1 stores as it is: its bytes can be found in the payload.
    std::mt19937 random(11);
    std::string noise(300000, '\0');
    for (char& byte : noise) {
        byte = static_cast<char>(random());
    }
    write(app / "sub" / "data.bin", noise);
    const fs::path payload = scratch.path() / "app.zeq";
    // With --single-frame one checksum covers all three files. That is why the expected message
    // for a changed literal can name just the range of files.
    ASSERT_EQ(run_tool(scratch, {"pack", app.string(), "-o", payload.string(), "--level", "1",
                                 "--single-frame"})
                  .exit_code,
              0);
    const std::string intact = slurp(payload);
    // Sixteen random bytes are in practice unique, so finding them locates a byte of the file's
    // contents that was stored and not compressed. Flipping it leaves the block structure valid,
    // and the checksum alone can notice it.
    const std::size_t literal = intact.find(noise.substr(200000, 16));
    ASSERT_NE(literal, std::string::npos);
    const auto blocks = first_frame_blocks(intact);
    // The first block holds the headers and the start of data.bin, the second more of it.
    ASSERT_GE(blocks.size(), 3u);
    // The frame's checksum is its last four bytes, and the trailer of nine follows it.
    const std::size_t checksum = intact.size() - 9 - 4;

    const std::string whole_frame = "the content checksum of a frame does not match: the damage "
                                    "lies in one of the 3 files from 'main.dll' to "
                                    "'sub\\data.bin', which it covers together";
    const struct {
        const char* what;
        std::size_t at; // the byte whose lowest bit is flipped
        // The mask that is combined by exclusive or with the byte at this place, so it may stand
        // for a bit other than the lowest. In the row for the block's size, 0x80 in the third
        // header byte adds 1 MiB to the size, more than a block may have.
        unsigned char bit;
        // 0 means that the payload keeps its length and a bit is flipped; otherwise at and bit are
        // not used.
        std::size_t keep; // bytes kept, when cut
        std::string message;
        // list prints records as it decodes them, so those whose headers came before the damage
        // are already on standard output when the refusal follows. A wrong magic stops it before
        // the first one.
        std::size_t listed; // records listed before the failure
    } cases[] = {
        {"a literal", literal, 0x01, 0, whole_frame, 3},
        {"the checksum", checksum + 2, 0x10, 0, whole_frame, 3},
        {"the second block's size", blocks[1].first + 2, 0x80, 0,
         "the compressed stream is damaged inside 'sub\\data.bin' (", 3},
        {"cut in the second block", 0, 0, blocks[1].first + 1000,
         "the payload ends inside 'sub\\data.bin'", 3},
        {"the magic", 1, 0x01, 0, "the payload does not begin with the magic ZEQ", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string damaged = intact;
        if (c.keep > 0) {
            damaged.resize(c.keep);
        } else {
            damaged[c.at] = static_cast<char>(damaged[c.at] ^ c.bit);
        }
        const fs::path copy = scratch.path() / "damaged.zeq";
        write(copy, damaged);

        const ToolRun list = run_tool(scratch, {"list", copy.string()});
        expect_refusal(list, 1, copy.string() + ": " + c.message);
        EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'),
                  static_cast<std::ptrdiff_t>(c.listed))
            << list.out;

        const ToolRun verify = run_tool(scratch, {"verify", copy.string()});
        expect_refusal(verify, 1, copy.string() + ": damaged: " + c.message);
        // Unlike list, verify has nothing to report until it has read everything, so its standard
        // output stays empty.
        EXPECT_EQ(verify.out, "");
    }
}

// A checksum covers its frame: with a frame for the last file alone, the damage is named
// exactly.
TEST(OnefileCli, ListNamesTheOneFileOfAFrameWhoseChecksumFails) {
    ScratchDirectory scratch;
    const fs::path payload = scratch.path() / "frames.zeq";
    // main.dll's record ends at decoded offset 3026; from there on the second frame.
    const std::vector<std::string> words = {MAKE_TEST_PAYLOAD_PATH,
                                            payload.string(),
                                            "--record",
                                            "main.dll=3000",
                                            "--record",
                                            "sub\\data.bin=5000",
                                            "--split",
                                            "3026",
                                            "--checksum",
                                            "--damage",
                                            "checksum"};
    std::string command;
    for (const std::string& word : words) {
        // Plain quotes are enough here, as none of the words holds a quote of its own. The
        // backslash in the name passes unchanged.
        command += "'" + word + "' ";
    }
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const ToolRun list = run_tool(scratch, {"list", payload.string()});
    // The second frame begins where the record of main.dll ends, at 16 + 2 + 8 + 3000 = 3026. It
    // covers one file, so the message can name that file in place of a range.
    expect_refusal(list, 1,
                   "the content checksum of a frame does not match: the damage lies inside "
                   "'sub\\data.bin'");
}

} // namespace

// verify and list check an index against the stream that it describes.
TEST(OnefileCli, VerifyChecksTheIndexAgainstTheStream) {
    ScratchDirectory scratch;
    const fs::path app = make_application(scratch);
    const fs::path payload = scratch.path() / "app.zeq";
    ASSERT_EQ(
        run_tool(scratch, {"pack", app.string(), "-o", payload.string(), "--level", "1"}).exit_code,
        0);
    const std::string intact = slurp(payload);
    // ZEQ takes three bytes, and the skippable frame that carries the index has a header of eight,
    // its magic and its size. The index's contents begin behind both.
    const std::size_t contents = 3 + 8;
    const std::size_t frames = contents + payload_index_header_size;
    // The records follow the frame entries. The frame count is read from its lowest byte alone,
    // which is enough for a payload with fewer than 256 frames.
    const std::size_t records =
        frames + payload_index_frame_entry_size * static_cast<unsigned char>(intact[contents + 16]);
    // Writes a fresh checksum over the changed index. Without it every change would be caught by
    // the checksum, and the checks behind it would not be reached. The checksum lies at offset 8
    // of the contents and covers what follows it, from offset 12 to the end.
    const auto reseal = [&](std::string& bytes) {
        const std::size_t size = static_cast<unsigned char>(bytes[7]) |
                                 static_cast<unsigned char>(bytes[8]) << 8 |
                                 static_cast<unsigned char>(bytes[9]) << 16;
        const std::uint32_t crc = crc32_of(bytes.data() + contents + 12, size - 12);
        for (int i = 0; i < 4; ++i) {
            bytes[contents + 8 + i] = static_cast<char>(crc >> (8 * i));
        }
    };
    const struct {
        const char* what;
        // An increase of the lowest byte is enough: the first row hits the stored checksum, the
        // second the size of the first record, the third the compressed size of the first frame,
        // which the message counts as frame 1.
        std::size_t at; // a byte of the index that is increased by one
        bool resealed;
        const char* message;
    } cases[] = {
        {"its checksum", contents + 8, false, "the index is damaged"},
        {"a file's size, with the contents after it moved", records + 8, true,
         "the index is damaged"},
        {"a frame's compressed size", frames + 16, true,
         "the index disagrees with the stream about frame 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string damaged = intact;
        ++damaged[c.at];
        if (c.resealed) {
            reseal(damaged);
        }
        const fs::path copy = scratch.path() / "damaged.zeq";
        write(copy, damaged);
        expect_refusal(run_tool(scratch, {"verify", copy.string()}), 1, c.message);
        expect_refusal(run_tool(scratch, {"list", copy.string()}), 1, c.message);
    }
    // The untouched payload must pass, which shows that the refusals come from the changes and not
    // from the payload itself.
    const ToolRun verify = run_tool(scratch, {"verify", payload.string()});
    EXPECT_EQ(verify.exit_code, 0) << verify.err;
}

// A frame of an indexed payload that asks for a larger window than the launcher gives it is
// refused by the launcher, and so by verify and list, though it decodes.
TEST(OnefileCli, VerifyRefusesAnIndexedFrameWithALargerWindow) {
    ScratchDirectory scratch;
    const fs::path app = make_application(scratch);
    // Longer than the window: the first frame names its window in a descriptor of its own.
    write(app / "bulk.bin", std::string(12 << 20, 'x'));
    const fs::path payload = scratch.path() / "app.zeq";
    ASSERT_EQ(
        run_tool(scratch, {"pack", app.string(), "-o", payload.string(), "--level", "1"}).exit_code,
        0);
    std::string bytes = slurp(payload);
    PayloadIndex index;
    // The tool's own reader finds the frame here, so the test need not repeat the layout of the
    // index to get at its offset.
    ASSERT_EQ(find_payload_index(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                 index),
              PayloadIndexStatus::valid);
    const std::size_t frame = payload_index_frame(index, 0).compressed_offset;
    ASSERT_EQ(bytes[frame + 4] & 0x20, 0); // no single segment: a window descriptor follows
    // The descriptor: a power of two (no mantissa) within what the launcher allows.
    ASSERT_EQ(bytes[frame + 5] & 7, 0);
    ASSERT_LE(static_cast<unsigned char>(bytes[frame + 5]), (payload_index_window_log - 10) << 3);
    // The upper five bits of the descriptor hold the window's exponent less 10, so adding one
    // doubles the window. For 8 MiB, 2^23, the byte is 13 << 3 = 0x68, and the one written is 14
    // << 3 = 0x70, for 16 MiB. The contents and their checksum stay valid, and the request for
    // memory is all that can be refused.
    bytes[frame + 5] = static_cast<char>((payload_index_window_log + 1 - 10) << 3);
    write(payload, bytes);
    const std::string message =
        "frame 1 asks for a window larger than the 8 MiB that the launcher gives an indexed frame";
    expect_refusal(run_tool(scratch, {"verify", payload.string()}), 1, message);
    expect_refusal(run_tool(scratch, {"list", payload.string()}), 1, message);
}

namespace {

// Reads count bytes, the lowest first, by starting at the highest one and shifting. The bytes 10
// 27 give 0x2710, or 10000. A count above 8 would push the upper bytes out of the value.
std::uint64_t read_le_at(const std::string& bytes, std::size_t at, int count) {
    std::uint64_t value = 0;
    for (int i = count - 1; i >= 0; --i) {
        value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    }
    return value;
}

// The reverse of read_le_at. Bits beyond count bytes are dropped, so a difference that has wrapped
// below zero is stored in 8 bytes as the large number that it has become.
void write_le_at(std::string& bytes, std::size_t at, std::uint64_t value, int count) {
    for (int i = 0; i < count; ++i) {
        bytes[at + i] = static_cast<char>(value >> (8 * i));
    }
}

} // namespace

// An index whose numbers each look plausible but reach past what they describe: refused as a
// damaged index before anything is decoded by it, by verify and list as by the launcher
// (which shares the check), not taken as one that merely disagrees with the stream.
TEST(OnefileCli, VerifyRefusesAnIndexThatReachesPastItsPayloadOrWraps) {
    ScratchDirectory scratch;
    const fs::path app = make_application(scratch);
    const fs::path payload = scratch.path() / "app.zeq";
    ASSERT_EQ(
        run_tool(scratch, {"pack", app.string(), "-o", payload.string(), "--level", "1"}).exit_code,
        0);
    const std::string intact = slurp(payload);
    const std::size_t contents = 3 + 8;
    // The last four bytes of the skippable frame's header are its size, which is the length of the
    // index.
    const std::size_t size = read_le_at(intact, contents - 4, 4);
    const std::size_t frame_count = read_le_at(intact, contents + 16, 4);
    const std::size_t frames = contents + payload_index_header_size;
    const std::size_t records = frames + payload_index_frame_entry_size * frame_count;
    ASSERT_EQ(read_le_at(intact, contents + 12, 4), 3u); // main.dll, readme.txt, sub\data.bin
    const std::size_t last_frame = frames + payload_index_frame_entry_size * (frame_count - 1);
    // The frames end before the trailer, within the payload.
    ASSERT_LE(read_le_at(intact, last_frame, 8) + read_le_at(intact, last_frame + 16, 4),
              intact.size());
    // The changed index gets a matching checksum, so that the refusal must come from the check of
    // the numbers themselves.
    const auto reseal = [&](std::string& bytes) {
        write_le_at(bytes, contents + 8, crc32_of(bytes.data() + contents + 12, size - 12), 4);
    };
    // The position of a field in an entry: at 0 lies the offset of the file's contents in the
    // stream, at 8 their size, both in 8 bytes.
    const auto record = [&](std::size_t i, std::size_t field) {
        return records + payload_index_record_entry_size * i + field;
    };
    using Damage = std::function<void(std::string&)>;
    const struct {
        const char* what;
        Damage damage;
    } cases[] = {
        {"the last frame's compressed size one byte past the payload's end",
         [&](std::string& bytes) {
             // The frame's offset plus this size comes to the payload's length plus one, the
             // smallest value that reaches too far. A check that is off by one would let it pass.
             write_le_at(bytes, last_frame + 16,
                         bytes.size() - read_le_at(bytes, last_frame, 8) + 1, 4);
         }},
        // main.dll's size wraps its end to one byte before its contents; readme.txt begins and
        // grows by as much, so that every offset follows from the one before and the totals
        // still add up.
        {"a file's size that wraps the next offset past 2^64",
         [&](std::string& bytes) {
             // For main.dll with 15 bytes the shift is 16. Its size becomes 2^64 - 1, and its end,
             // 26 + 15 = 41, wraps to 25. The second record begins 16 earlier and is 16 longer, so
             // it ends where it did, and the sum of the sizes is unchanged modulo 2^64.
             const std::uint64_t shift = read_le_at(bytes, record(0, 8), 8) + 1;
             write_le_at(bytes, record(0, 8), read_le_at(bytes, record(0, 8), 8) - shift, 8);
             write_le_at(bytes, record(1, 0), read_le_at(bytes, record(1, 0), 8) - shift, 8);
             write_le_at(bytes, record(1, 8), read_le_at(bytes, record(1, 8), 8) + shift, 8);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string damaged = intact;
        c.damage(damaged);
        reseal(damaged);
        // Exactly as long as the payload, so that a read past its end would be one.
        const std::vector<unsigned char> exact(damaged.begin(), damaged.end());
        PayloadIndex index;
        // Asks the shared check directly before the tool is run, so that a failure shows whether
        // the check or its use in a command is at fault.
        EXPECT_EQ(find_payload_index(exact.data(), exact.size(), index),
                  PayloadIndexStatus::damaged);
        const fs::path copy = scratch.path() / "damaged.zeq";
        write(copy, damaged);
        for (const char* command : {"verify", "list"}) {
            SCOPED_TRACE(command);
            expect_refusal(run_tool(scratch, {command, copy.string()}), 1, "the index is damaged");
        }
    }
}

// A file that the tool cannot look at is not left out in silence: packing fails and names it.
// (A dangling link, which carries no file, is skipped.)
TEST(OnefileCli, PackNamesAnEntryThatItCannotRead) {
    ScratchDirectory scratch;
    const fs::path app = make_application(scratch);
    // Listed but not searchable: the names are there, their status is not.
    write(app / "locked" / "secret.bin", "a file the folder's owner may not see");
    // A folder of its own for the output, writable for everyone. The unprivileged tool could write
    // there, so the failure must come from reading.
    const fs::path output = scratch.path() / "out";
    fs::create_directory(output);
    // Nobody has to pass through the scratch directory to reach the application folder, the output
    // and the copy of the tool that it runs.
    fs::permissions(scratch.path(), fs::perms::all, fs::perm_options::add);
    fs::permissions(output, fs::perms::all, fs::perm_options::add);
    // Reading a folder gives its names; getting at an entry's status needs the execute bit, which
    // is missing here even for the owner. So the test holds as well when it does not run as root
    // and no change of identity takes place.
    fs::permissions(app / "locked",
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    RunSettings settings;
    settings.unprivileged = true;
    const fs::path payload = output / "app.zeq";
    const ToolRun pack = finish_tool(
        scratch, start_tool(scratch, {"pack", app.string(), "-o", payload.string()}, settings));
    // The rights come back before the checks, so that the scratch directory can be removed
    // afterwards, however they turn out.
    fs::permissions(app / "locked", fs::perms::owner_all, fs::perm_options::add);
    expect_refusal(pack, 1,
                   "cannot read '" + (app / "locked" / "secret.bin").string() +
                       "': Permission denied");
    EXPECT_FALSE(fs::exists(payload));
    // No temporary may remain either, in the folder where the payload would have been made.
    EXPECT_TRUE(fs::is_empty(output));
}

// A record stream of exactly one frame's length is one frame: the frame count rounds up, and
// no empty frame follows, which the launcher would refuse as a damaged index.
TEST(OnefileCli, AStreamOfExactlyOneFrameIsOneFrame) {
    ScratchDirectory scratch;
    const fs::path app = scratch.path() / "app";
    const std::string main_library = "MZ main";
    write(app / "main.dll", main_library);
    // Each record: its name's units, their terminator and the size (10 bytes), its contents;
    // then the stream's terminator.
    const std::uint64_t fill =
        payload_index_max_frame_size - (2 * 8 + 10 + main_library.size()) - (2 * 8 + 10) - 2;
    write(app / "fill.bin", std::string(fill, 'f'));
    const fs::path payload = scratch.path() / "app.zeq";
    ASSERT_EQ(
        run_tool(scratch, {"pack", app.string(), "-o", payload.string(), "--level", "1"}).exit_code,
        0);
    const std::string bytes = slurp(payload);
    const std::vector<unsigned char> exact(bytes.begin(), bytes.end());
    PayloadIndex index;
    ASSERT_EQ(find_payload_index(exact.data(), exact.size(), index), PayloadIndexStatus::valid);
    EXPECT_EQ(index.stream_length, payload_index_max_frame_size);
    ASSERT_EQ(index.frame_count, 1u);
    EXPECT_EQ(payload_index_frame(index, 0).decoded_size, payload_index_max_frame_size);
    // Nothing but the one frame and the trailer after the index.
    const PayloadIndexFrame frame = payload_index_frame(index, 0);
    // The size is measured by the Zstandard library from the frame itself and compared with what
    // the index says about it.
    EXPECT_EQ(ZSTD_findFrameCompressedSize(exact.data() + frame.compressed_offset,
                                           exact.size() - frame.compressed_offset),
              frame.compressed_size);
    // Behind the frame there is room for the trailer and nothing else. An empty second frame would
    // show up as more than nine bytes.
    EXPECT_EQ(exact.size() - frame.compressed_offset - frame.compressed_size, 9u);
    const ToolRun verify = run_tool(scratch, {"verify", payload.string()});
    EXPECT_EQ(verify.exit_code, 0) << verify.err;
    EXPECT_NE(verify.out.find("intact"), std::string::npos) << verify.out;
}

namespace {

// The subsystem field of the executable at path, which the tool takes from the SDK's launcher.
std::uint16_t subsystem_of(const fs::path& path) {
    const std::string image = slurp(path);
    // The subsystem lies 68 bytes into the optional header, which is taken to begin at 0x58, as it
    // does in the small images of these tests. An executable with its headers elsewhere would be
    // read at the wrong place.
    const std::size_t field = 0x58 + 68;
    // A file too short to hold the field gives 0, which is none of the values that the tests
    // expect, so a missing output fails the comparison.
    return image.size() < field + 2
               ? 0
               : static_cast<std::uint16_t>(static_cast<unsigned char>(image[field]) |
                                            static_cast<unsigned char>(image[field + 1]) << 8);
}

// Puts a zero byte behind each character, which is UTF-16LE for ASCII alone. It serves to search
// an executable's bytes for text that the tool has stored in it.
std::string utf16le(const std::string& ascii) {
    std::string bytes;
    for (const char c : ascii) {
        bytes += c;
        bytes += '\0';
    }
    return bytes;
}

} // namespace

// With --run the executable's subsystem follows the program unless --console or --gui says
// otherwise, the summary says which it is and counts the user's files alone.
TEST(OnefileCli, RunTakesTheProgramsSubsystemAndTheSummaryCountsTheUsersFiles) {
    World world;
    write(world.sdk / "launcher" / "bruvik-run.dll", "MZ the runner library");
    // The two folders differ in their program: this one holds a console program, subsystem 3, the
    // next one a GUI program, subsystem 2. Each is built as it is and once with the option for the
    // other.
    write(world.home / "tool" / "tool.exe", console_program());
    write(world.home / "window" / "app.exe", windows_image());
    const std::string packed =
        R"(1 file, 0\.0 MB, and the --run runner's 2 files, 0\.0 MB, packed into )"
        R"(0\.0 MB, \d+\.\d%)";
    const struct {
        std::vector<std::string> arguments;
        std::uint16_t subsystem;
        std::string launcher; // in the summary
    } cases[] = {
        {{"build", "tool", "--run", "tool.exe", "-o", "dist/t.exe"},
         3,
         R"(console launcher, as tool\.exe is a console program)"},
        {{"build", "tool", "--run", "tool.exe", "--gui", "-o", "dist/t.exe"},
         2,
         R"(GUI launcher \(--gui\))"},
        {{"build", "window", "--run", "app.exe", "-o", "dist/t.exe"},
         2,
         R"(GUI launcher, as app\.exe is a GUI program)"},
        {{"build", "window", "--run", "app.exe", "--console", "-o", "dist/t.exe"},
         3,
         R"(console launcher \(--console\))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.launcher);
        const ToolRun run = world.run(c.arguments);
        ASSERT_EQ(run.exit_code, 0) << run.err;
        // The summary counts the user's single file and the runner's two apart, and gives the
        // reason for the choice of launcher: the program's own kind, or the option that overrode
        // it.
        EXPECT_TRUE(std::regex_match(run.out, std::regex(R"(bruvik-onefile: wrote dist/t\.exe \()" +
                                                         packed + "; " + c.launcher +
                                                         R"(, in \d+\.\d s\)\n)" + per_run_line)))
            << run.out;
        // Read from the finished file, so that the summary cannot claim one launcher while the
        // other was copied. The output is written anew in every row.
        EXPECT_EQ(subsystem_of(world.home / "dist" / "t.exe"), c.subsystem);
    }

    // pack --run writes the same payload, which build --payload makes an executable of, with
    // the program's subsystem; --run-args there change the arguments and nothing of the payload.
    const ToolRun pack =
        world.run({"pack", "tool", "--run", "tool.exe", "--run-args", "-x", "-o", "tool.zeq"});
    ASSERT_EQ(pack.exit_code, 0) << pack.err;
    EXPECT_TRUE(std::regex_match(pack.out, std::regex(R"(bruvik-onefile: wrote tool\.zeq \()" +
                                                      packed + R"(, in \d+\.\d s\)\n)")))
        << pack.out;
    const ToolRun list = world.run({"list", "tool.zeq"});
    EXPECT_EQ(list.out.substr(0, list.out.find('\n')), "          21  bruvik-onefile-run.dll");
    // The runner's two files are named apart, as in the summary.
    EXPECT_NE(list.out.find("  (1 file, and the --run runner's 2 files, "), std::string::npos)
        << list.out;

    // There is no --run here: that the payload starts a program, and of which kind, must be learnt
    // from the payload.
    const ToolRun plain = world.run({"build", "--payload", "tool.zeq", "-o", "dist/p.exe"});
    ASSERT_EQ(plain.exit_code, 0) << plain.err;
    EXPECT_TRUE(std::regex_match(
        plain.out, std::regex(R"(bruvik-onefile: wrote dist/p\.exe \(payload of 0\.0 MB; console )"
                              R"(launcher, as tool\.exe is a console program, in \d+\.\d s\)\n)" +
                              per_run_line)))
        << plain.out;
    EXPECT_EQ(subsystem_of(world.home / "dist" / "p.exe"), 3);
    const std::string new_arguments = "\"{RUN_DIR}\\tool.exe\" -y";
    const ToolRun changed = world.run(
        {"build", "--payload", "tool.zeq", "--run-args", new_arguments, "-o", "dist/q.exe"});
    ASSERT_EQ(changed.exit_code, 0) << changed.err;
    EXPECT_NE(changed.out.find("(payload of 0.0 MB with new --run-args; console launcher"),
              std::string::npos)
        << changed.out;
    const std::string image = slurp(world.home / "dist" / "q.exe");
    // The new arguments go into a section of the executable. Its name must not occur in the
    // executable built without new arguments, which the check of p.exe below confirms.
    EXPECT_NE(image.find(".barg"), std::string::npos);
    // The arguments are stored in UTF-16 as they were typed, with {RUN_DIR} still in place, and
    // closed by a zero unit.
    EXPECT_NE(image.find(utf16le(new_arguments) + std::string(2, '\0')), std::string::npos);
    EXPECT_EQ(slurp(world.home / "dist" / "p.exe").find(".barg"), std::string::npos);
    EXPECT_EQ(world.run({"verify", "dist/q.exe"}).exit_code, 0);
    // The payload inside is the same one, byte for byte.
    const std::string payload = slurp(world.home / "tool.zeq");
    EXPECT_NE(image.find(payload), std::string::npos);

    // This payload begins with an ordinary main library, so there is no runner that could use the
    // arguments, and the message says how to pack one.
    expect_refusal(
        world.run({"build", "--payload", "good.zeq", "--run-args", "-x", "-o", "dist/r.exe"}), 1,
        "--run-args: --payload good.zeq was not packed with --run; pack it with 'pack "
        "APP_DIR --run PROGRAM.exe'");
    EXPECT_FALSE(fs::exists(world.home / "dist" / "r.exe"));
}

// --run-args are checked when the executable is built, not when it runs: {RUN_DIR} in quotes,
// no misspelt variable, and paths after it that name the payload's files; other braces pass.
TEST(OnefileCli, RunArgsAreCheckedAtBuildTimeAgainstThePayloadsNames) {
    World world;
    write(world.sdk / "launcher" / "bruvik-run.dll", "MZ the runner library");
    write(world.home / "node" / "node.exe", console_program());
    write(world.home / "node" / "app" / "main.js", "run()");
    write(world.home / "node" / "my files" / "a b.txt", "spaced");
    const ToolRun pack = world.run({"pack", "node", "--run", "node.exe", "-o", "node.zeq"});
    ASSERT_EQ(pack.exit_code, 0) << pack.err;
    // The accepted rows fix what the check tolerates: either separator, another case than the
    // file's, a folder, a pattern with '*', a list divided by a semicolon, text after a path, and
    // braces that are not a misspelling of the variable.
    const struct {
        std::string arguments;
        const char* phrase; // nullptr: built
    } cases[] = {
        {"\"{RUN_DIR}\\app\\main.js\" --port 8080", nullptr},
        {"--root=\"{RUN_DIR}\" \"{RUN_DIR}/app/\" \"{RUN_DIR}\\APP\\MAIN.JS\"", nullptr},
        {"\"{RUN_DIR}\\my files\\a b.txt\" \"{RUN_DIR}\\app\\main.js --inspect\"", nullptr},
        {"-cp \"{RUN_DIR}\\app;{RUN_DIR}\\my files\" \"{RUN_DIR}\\app\\*.js\"", nullptr},
        // The braces of PowerShell, of format strings and in lower case are the program's own.
        {"-Command \"& { $x = 1 } {0} {name} {}\" {run_dir_x}", nullptr},
        {"\"{\"RUNDIR}", nullptr},
        {"{RUN_DIR}\\app\\main.js",
         "--run-args: {RUN_DIR} outside double quotes splits the run directory's path at a "
         "blank; write \"{RUN_DIR}\\app\\main.js\""},
        {"--x --config={RUN_DIR}\"\\a b.txt\"",
         "outside double quotes splits the run directory's path at a blank; write "
         "\"--config={RUN_DIR}\\a b.txt\""},
        {"\\\"{RUN_DIR}\\app\\main.js\\\"", "outside double quotes"},
        {"\"{RUN_DIR}\\\" --x",
         "--run-args: the quote before {RUN_DIR} is never closed (a backslash before a quote "
         "makes it a literal one): write \"{RUN_DIR}\" or \"{RUN_DIR}\\\\\""},
        {"\"{RUN_DIR}\\\\\" --x", nullptr},
        {"\"{RUNDIR}\\app\\main.js\"",
         "--run-args: {RUNDIR} is no variable; the one variable is {RUN_DIR} (a brace of another "
         "form, such as { ... }, passes as it is; to pass {RUNDIR} itself, quote a part of it: "
         "\"{\"RUNDIR})"},
        {"\"{run_dir}\\app\\main.js\"", "--run-args: {run_dir} is written {RUN_DIR}, in capitals"},
        {"\"{RUN_DIR}\\mian.js\"", "--run-args: {RUN_DIR}\\mian.js names no file or folder of "},
        {"\"{RUN_DIR}\\app\\mian.js\"", "{RUN_DIR}\\app\\mian.js names no file or folder"},
        {"\"{RUN_DIR}\\..\\node\\node.exe\"", "names no file or folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        // The same arguments go through three commands. The first two compare the paths with a
        // folder, the last with the names in a payload, and all three must agree.
        const std::vector<std::vector<std::string>> commands = {
            {"build", "node", "--run", "node.exe", "-o", "dist/n.exe"},
            {"pack", "node", "--run", "node.exe", "-o", "dist/n.zeq"},
            {"build", "--payload", "node.zeq", "-o", "dist/p.exe"},
        };
        // Taken by value, as the arguments are added to the copy and the list of commands stays as
        // it is.
        for (std::vector<std::string> command : commands) {
            SCOPED_TRACE(command[0] + " " + command[1]);
            command.insert(command.end(), {"--run-args", c.arguments});
            const ToolRun run = world.run(command);
            if (c.phrase == nullptr) {
                EXPECT_EQ(run.exit_code, 0) << run.err;
                continue;
            }
            expect_refusal(run, 1, c.phrase);
            // A path that names nothing is reported together with the place that was searched: the
            // folder, or the option with the payload.
            const std::string where = command[1] == "--payload" ? "--payload node.zeq" : "node";
            // Other refusals judge the text alone and do not end with the name of a folder or
            // payload, so the additional check applies to this kind of message.
            if (std::string(c.phrase).find("names no file") != std::string::npos) {
                EXPECT_NE(run.err.find("of " + where + "\n"), std::string::npos) << run.err;
            }
        }
    }
}

// The lines of info's output that begin with label, each without it.
std::string info_value(const std::string& out, const std::string& label) {
    // Labels are padded to 14 columns behind two blanks, so label must not be longer than that. As
    // the blanks belong to the search, payload does not match the line of payload id.
    const std::string start = "\n  " + label + std::string(14 - label.size(), ' ');
    const std::size_t at = out.find(start);
    if (at == std::string::npos) {
        // The text for a missing line differs from any value that the tests expect, and it names
        // the label in the failure message.
        return "(no " + label + ")";
    }
    const std::size_t value = at + start.size();
    return out.substr(value, out.find('\n', value) - value);
}

// The build says what it made, and info tells it again from the executable alone: per-run or
// cached and where, the program and the arguments it gets, the payload's identity, the files
// with the runner's apart.
TEST(OnefileCli, TheSummaryAndInfoSayWhatTheExecutableRunsAndWhereItUnpacks) {
    World world;
    const ToolRun cached =
        world.run({"build", "app", "--cache", "--company", "Example Co", "--product", "Demo",
                   "--version", "1.2.0.0", "-o", "dist/demo.exe"});
    ASSERT_EQ(cached.exit_code, 0) << cached.err;
    std::smatch found;
    // The group captures the payload's identity, 32 hexadecimal digits, which cannot be written
    // into the test. The checks that follow compare it with the executable and with info's output.
    ASSERT_TRUE(std::regex_search(
        cached.out, found,
        std::regex(
            R"(\nbruvik-onefile: cached: the first start unpacks into )"
            R"(%LOCALAPPDATA%\\bruvik-onefile\\Example Co\\Demo\\1\.2\.0\.0_([0-9a-f]{32}), )"
            R"(later starts run from it\n$)")))
        << cached.out;
    const std::string identity = found[1];
    // The identity is part of the executable itself, stored in UTF-16. Hence info can give the
    // folder of the cache without being told how the executable was built.
    EXPECT_NE(slurp(world.home / "dist" / "demo.exe").find(utf16le(identity)), std::string::npos);

    const ToolRun info = world.run({"info", "dist/demo.exe"});
    ASSERT_EQ(info.exit_code, 0) << info.err;
    EXPECT_EQ(info.out.substr(0, info.out.find('\n')), "dist/demo.exe: a launcher executable");
    // The sizes add up to 15 + 16 + 5000 + 9 = 5040 bytes in four files, the linked one included.
    // The template is shown as --cache defines it, with its variables, while the line above it
    // shows them filled in.
    const struct {
        const char* label;
        std::string value;
    } lines[] = {
        {"subsystem", "GUI"},
        {"unpacks", "cached: the first start unpacks into %LOCALAPPDATA%\\bruvik-onefile\\Example "
                    "Co\\Demo\\1.2.0.0_" +
                        identity + ", later starts run from it"},
        {"template", "{CACHE_DIR}\\bruvik-onefile\\{COMPANY}\\{PRODUCT}\\{VERSION}_{PAYLOAD_ID}"},
        {"main library", "main.dll"},
        {"payload id", identity},
        {"files", "4 files, 5040 bytes"},
        {"company", "Example Co"},
        {"product", "Demo"},
        {"version", "1.2.0.0"},
    };
    for (const auto& line : lines) {
        EXPECT_EQ(info_value(info.out, line.label), line.value) << info.out;
    }
    // The phrase must begin at the first blank, so nothing but the number of bytes stands before
    // it. A missing line fails as well: its text holds a blank, but not the phrase.
    EXPECT_EQ(info_value(info.out, "payload").rfind(" bytes: an index and 1 frame with a checksum"),
              info_value(info.out, "payload").find(' '))
        << info.out;

    // A per-run template of the user's own, with the system's folder as a user types it.
    const ToolRun own = world.run({"build", "app", "--target-dir", "{home}\\runs\\{PRODUCT}-{PID}",
                                   "--console", "-o", "dist/own.exe"});
    ASSERT_EQ(own.exit_code, 0) << own.err;
    EXPECT_NE(own.out.find("\nbruvik-onefile: per-run: every start unpacks into a new "
                           "%USERPROFILE%\\runs\\own-{PID} and removes it at its end\n"),
              std::string::npos)
        << own.out;
    const ToolRun own_info = world.run({"info", "dist/own.exe"});
    EXPECT_EQ(info_value(own_info.out, "subsystem"), "console") << own_info.out;
    // The template comes back in the spelling of the command line, with {home} in small letters,
    // though the variable was recognised.
    EXPECT_EQ(info_value(own_info.out, "template"), "{home}\\runs\\{PRODUCT}-{PID}");

    // A program with its arguments: the payload's, then the executable's own in their place.
    write(world.sdk / "launcher" / "bruvik-run.dll", "MZ the runner library");
    write(world.home / "tool" / "tool.exe", console_program());
    write(world.home / "tool" / "lib" / "a.js", "a");
    ASSERT_EQ(world.run({"pack", "tool", "--run", "tool.exe", "--run-args", "-x", "-o", "tool.zeq"})
                  .exit_code,
              0);
    const ToolRun payload_info = world.run({"info", "tool.zeq"});
    ASSERT_EQ(payload_info.exit_code, 0) << payload_info.err;
    EXPECT_EQ(payload_info.out.substr(0, payload_info.out.find('\n')), "tool.zeq: a payload");
    // A payload alone has no subsystem; that is a property of the launcher it is put into.
    EXPECT_EQ(info_value(payload_info.out, "subsystem"), "(no subsystem)");
    EXPECT_EQ(info_value(payload_info.out, "program"), "tool.exe, started by the --run runner");
    EXPECT_EQ(info_value(payload_info.out, "arguments"), "-x");
    // The user's part is the program and one byte of a.js. The runner's part is 21 bytes of
    // library and 24 of settings: tool.exe with 8 units and -x with 2, each closed by a zero unit,
    // two bytes a unit.
    EXPECT_EQ(
        info_value(payload_info.out, "files"),
        "2 files, " + std::to_string(console_program().size() + 1) +
            " bytes, and the --run runner's 2 files, " +
            std::to_string(std::string("MZ the runner library").size() + 2 * (8 + 1 + 2 + 1)) +
            " bytes");
    const ToolRun rebuilt = world.run({"build", "--payload", "tool.zeq", "--run-args",
                                       "\"{RUN_DIR}\\lib\\a.js\"", "-o", "dist/tool.exe"});
    ASSERT_EQ(rebuilt.exit_code, 0) << rebuilt.err;
    const ToolRun rebuilt_info = world.run({"info", "dist/tool.exe"});
    // Both sets of arguments are shown, so that a reader sees which one applies and that the
    // payload still carries the other.
    EXPECT_EQ(info_value(rebuilt_info.out, "arguments"),
              "\"{RUN_DIR}\\lib\\a.js\" (the executable's own, in place of the payload's -x)");
    EXPECT_EQ(info_value(rebuilt_info.out, "subsystem"), "console");
    // New arguments leave the payload as it is, so its identity must stay the same, and with it a
    // cache folder that is named after it.
    EXPECT_EQ(info_value(rebuilt_info.out, "payload id"),
              info_value(payload_info.out, "payload id"));
    EXPECT_EQ(info_value(rebuilt_info.out, "files"), info_value(payload_info.out, "files"));
    // list and verify count the same files.
    const ToolRun verify = world.run({"verify", "dist/tool.exe"});
    EXPECT_NE(verify.out.find("intact (" + info_value(payload_info.out, "files") + "; "),
              std::string::npos)
        << verify.out;

    write(world.home / "damaged.zeq", "ZEQ and nothing that decodes");
    expect_refusal(world.run({"info", "damaged.zeq"}), 1, "damaged.zeq: damaged: ");
    expect_refusal(world.run({"info", "app/notes.txt"}), 1, "app/notes.txt: damaged: ");
}

// extract writes a payload's files into a new folder, complete or not at all, and never outside
// it.
TEST(OnefileCli, ExtractWritesTheFilesIntoANewFolderOrNothing) {
    World world;
    // Data and data are two folders on Linux and one on Windows. The payload may hold both, as a
    // folder that differs in case is no collision, and extract has to bring them together.
    write(world.home / "app" / "Data" / "a.txt", "a");
    write(world.home / "app" / "data" / "b.txt", "b");
    write(world.home / "app" / "empty.txt", "");
    // The two inputs cover both forms: an executable that holds an indexed payload, and a payload
    // of a single frame without an index.
    ASSERT_EQ(world.run({"build", "app", "-o", "dist/app.exe"}).exit_code, 0);
    ASSERT_EQ(world.run({"pack", "app", "-o", "app.zeq", "--single-frame"}).exit_code, 0);
    const Tree application = snapshot(world.home / "app");
    for (const char* input : {"dist/app.exe", "app.zeq"}) {
        SCOPED_TRACE(input);
        const fs::path out = world.home / "out" / input;
        // The parent is made beforehand, because extract creates the last folder of the path
        // alone; a row below shows the refusal when the parent is missing.
        fs::create_directories(out.parent_path());
        const ToolRun run = world.run({"extract", input, "-o", "out/" + std::string(input)});
        ASSERT_EQ(run.exit_code, 0) << run.err;
        // Three files joined the world's four, with 1 + 1 + 0 bytes, hence 7 files and 5042 bytes.
        EXPECT_EQ(run.out,
                  "bruvik-onefile: wrote out/" + std::string(input) + " (7 files, 5042 bytes)\n");
        // The folders that are one by the name rule are one folder, as on Windows.
        Tree expected = application;
        // What comes out differs from what went in at two places. The files of data land in Data,
        // the spelling that came first, and the link plugins has become a real folder with a real
        // file, since a payload stores contents and not links.
        expected.erase("data/");
        expected.erase("data/b.txt");
        expected["Data/b.txt"] = "b";
        expected.erase("plugins");
        expected["plugins/"] = "folder";
        expected["plugins/p.dll"] = "MZ plugin";
        EXPECT_EQ(snapshot(out), expected);
        // The temporaries would lie beside the new folder and not in it, so the comparison above
        // would miss them.
        for (const fs::directory_entry& entry : fs::directory_iterator(out.parent_path())) {
            EXPECT_NE(entry.path().filename().string().rfind(".bruvik-onefile-", 0), 0u)
                << entry.path() << " is left";
        }
    }

    // Refused with nothing written: a folder or file that exists, a damaged payload, a name
    // that would lead outside, a write that fails.
    std::string damaged = slurp(world.home / "app.zeq");
    // One bit in the middle of the payload is flipped. The message is compared just up to the word
    // damaged, as the place it names depends on how the data was compressed.
    damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 1);
    write(world.home / "damaged.zeq", damaged);
    write(world.home / "outside.zeq",
          zeq(one_record("main.dll", "MZ") + one_record("..\\evil.txt", "evil") +
              std::string(2, '\0')));
    fs::create_directories(world.home / "exists");
    const struct {
        std::vector<std::string> arguments;
        const char* phrase;
        // 3000 bytes are less than the 5000 of data.bin, so the extraction fails partway, after
        // smaller files could be written. They must be gone afterwards like everything else.
        rlim_t file_size_limit = 0;
    } refusals[] = {
        {{"extract", "dist/app.exe", "-o", "exists"},
         "-o exists exists; extract makes a new folder"},
        {{"extract", "app.zeq", "-o", "app/notes.txt"}, "-o app/notes.txt exists"},
        {{"extract", "damaged.zeq", "-o", "new"}, "damaged.zeq: damaged: "},
        {{"extract", "outside.zeq", "-o", "new"},
         "outside.zeq: damaged: the record '..\\evil.txt' has a name that the launcher refuses"},
        {{"extract", "app.zeq", "-o", "new"}, "cannot write ", 3000},
        {{"extract", "app.zeq", "-o", "nowhere/new"}, "cannot make nowhere/new: "},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.phrase);
        const Tree before = snapshot(world.home);
        world.settings.file_size_limit = c.file_size_limit;
        expect_refusal(world.run(c.arguments), 1, c.phrase);
        world.settings.file_size_limit = 0;
        // Equality of the whole tree: no new folder, no part of one, no temporary, and the
        // existing targets unchanged.
        EXPECT_EQ(snapshot(world.home), before);
    }
    const ToolRun missing = world.run({"extract", "app.zeq"});
    EXPECT_EQ(missing.exit_code, 2);
    EXPECT_NE(missing.err.find("the output is missing: -o DIR"), std::string::npos) << missing.err;
}

// --threads sets how many threads compress, and nothing of what they write; an output without
// .exe is written with a warning, which --quiet leaves out.
TEST(OnefileCli, ThreadsChangeNothingOfThePayloadAndAnOutputWithoutExeIsWarnedOf) {
    World world;
    // Each round names its form: one frame for everything, and the indexed form at level 19. How
    // the work is split among threads must not show in either.
    for (const char* form : {"--single-frame", "--level=19"}) {
        SCOPED_TRACE(form);
        // Packed without --threads, as the measure for the runs with 1, 3 and 256 threads. The
        // comparison is byte by byte.
        ASSERT_EQ(world.run({"pack", "app", form, "-o", "all.zeq"}).exit_code, 0);
        for (const char* threads : {"1", "3", "256"}) {
            SCOPED_TRACE(threads);
            const ToolRun run =
                world.run({"pack", "app", form, "--threads", threads, "-o", "some.zeq"});
            ASSERT_EQ(run.exit_code, 0) << run.err;
            EXPECT_EQ(slurp(world.home / "some.zeq"), slurp(world.home / "all.zeq"));
        }
    }
    // Just outside the range on both sides, then a negative number, a word and an empty value. The
    // message repeats the value as it was given, an empty one included.
    for (const char* threads : {"0", "257", "-1", "two", ""}) {
        SCOPED_TRACE(threads);
        for (const char* command : {"pack", "build"}) {
            expect_refusal(world.run({command, "app", "--threads", threads, "-o", "dist/t.exe"}), 1,
                           "--threads " + std::string(threads) +
                               ": expected a number from 1 to 256");
        }
    }
    // A ready payload is already compressed, so threads have nothing to do there. That is a
    // mistake in the command line, hence exit code 2.
    const ToolRun usage =
        world.run({"build", "--payload", "good.zeq", "--threads", "2", "-o", "dist/p.exe"});
    EXPECT_EQ(usage.exit_code, 2);
    EXPECT_NE(usage.err.find("--threads"), std::string::npos) << usage.err;

    const ToolRun plain = world.run({"build", "app", "-o", "dist/app"});
    ASSERT_EQ(plain.exit_code, 0) << plain.err;
    // The missing extension is worth a warning but no refusal: the exit code is 0 and the file
    // gets the name that was asked for.
    EXPECT_EQ(plain.err, "bruvik-onefile: warning: -o dist/app does not end in .exe, which "
                         "Windows needs to start it; written as named\n");
    EXPECT_TRUE(fs::exists(world.home / "dist" / "app"));
    EXPECT_NE(plain.out.find("wrote dist/app ("), std::string::npos) << plain.out;
    const ToolRun quiet = world.run({"build", "app", "-q", "-o", "dist/quiet"});
    EXPECT_EQ(quiet.exit_code, 0);
    EXPECT_EQ(quiet.err + quiet.out, "");
    // Capitals count as the same extension, as they do on Windows, so there is no warning.
    const ToolRun upper = world.run({"build", "app", "-o", "dist/APP.EXE"});
    EXPECT_EQ(upper.err, "");
}

// A cache's tree is checked against the payload's index: a cache template with a payload that
// has none is refused, naming the fix, and nothing is written; with an index it is built.
TEST(OnefileCli, BuildRefusesACacheOfAPayloadWithoutAnIndex) {
    World world;
    ASSERT_EQ(world.run({"pack", "app", "-o", "dist/indexed.zeq"}).exit_code, 0);
    // It holds {PAYLOAD_ID} and no per-run value such as {PID}, so every start leads to the same
    // folder. That makes it a cache even without the option --cache.
    const std::string cache_dir = "{TEMP}\\c\\{PRODUCT}_{PAYLOAD_ID}";
    const struct {
        std::vector<std::string> arguments;
        const char* phrase; // nullptr: built
    } cases[] = {
        {{"app", "--cache", "--single-frame"},
         "--cache: a cache needs a payload with an index, which --single-frame leaves out; build "
         "without --single-frame"},
        {{"app", "--single-frame", "--target-dir", cache_dir},
         "--target-dir {TEMP}\\c\\{PRODUCT}_{PAYLOAD_ID}: a cache needs a payload with an index"},
        {{"--payload", "good.zeq", "--cache"},
         "--cache: a cache needs a payload with an index, which --payload good.zeq has not; pack "
         "it again without --single-frame"},
        {{"--payload", "good.zeq", "--target-dir", cache_dir}, "which --payload good.zeq has not"},
        {{"--payload", "dist/indexed.zeq", "--cache"}, nullptr},
        {{"app", "--cache"}, nullptr},
        {{"app", "--single-frame", "--target-dir", "{TEMP}\\r_{PID}"}, nullptr},
        {{"--payload", "good.zeq", "--target-dir", "{TEMP}\\r_{PID}"}, nullptr},
    };
    // Each row writes to a name of its own, so the check that a refusal wrote nothing cannot be
    // misled by the executable of an earlier row.
    int built = 0;
    for (const auto& c : cases) {
        // Three words tell the rows apart, as several begin alike. Every row must have at least
        // two arguments.
        SCOPED_TRACE(c.arguments[0] + " " + c.arguments[1] + " " + c.arguments.back());
        const std::string output = "dist/out" + std::to_string(built++) + ".exe";
        std::vector<std::string> arguments = {"build", "-q", "-o", output};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const ToolRun run = world.run(arguments);
        if (c.phrase == nullptr) {
            EXPECT_EQ(run.exit_code, 0) << run.err;
            EXPECT_TRUE(fs::exists(world.home / output));
        } else {
            expect_refusal(run, 1, c.phrase);
            EXPECT_FALSE(fs::exists(world.home / output));
        }
    }
}

// --env: refused at build time with one line when it cannot work (nothing written), refused by
// pack, which writes the files only; accepted, it goes into a section of the executable of its
// own, also for a ready payload, which stays the same byte for byte.
TEST(OnefileCli, EnvGoesIntoASectionOfItsOwnAndRefusesWhatCannotWork) {
    World world;
    // The last two names before the values begin with the prefix that the launcher keeps for
    // itself, once in capitals and once in small letters. Windows does not distinguish them in
    // variable names, so the check must not either.
    const struct {
        const char* entry;
        const char* phrase;
    } refusals[] = {
        {"NODE_COMPILE_CACHE", "--env NODE_COMPILE_CACHE: expected NAME=VALUE"},
        {"=C:=C:\\", "--env =C:=C:\\: the name before '=' is empty"},
        {"BRUVIK_ONEFILE_ROOT=C:\\x", "names beginning with BRUVIK_ are the launcher's own"},
        {"bruvik_onefile_parent=1", "names beginning with BRUVIK_ are the launcher's own"},
        {"A={CACHE}\\x",
         "--env A={CACHE}\\x: unknown variable {CACHE}; a value may hold {RUN_DIR}"},
        {"A={RUN_DIR", "--env A={RUN_DIR: a '{' without its '}'"},
        {"A=bad \xC3 UTF-8", "not valid UTF-8"},
    };
    for (const auto& c : refusals) {
        SCOPED_TRACE(c.entry);
        expect_refusal(world.run({"build", "app", "--env", c.entry, "-o", "dist/e.exe"}), 1,
                       c.phrase);
        EXPECT_FALSE(fs::exists(world.home / "dist" / "e.exe"));
    }
    // The environment belongs to the executable, which pack does not make. The option is therefore
    // a mistake in the command, with exit code 2, and the message shows where it does belong.
    expect_refusal(world.run({"pack", "app", "--env", "A=1", "-o", "e.zeq"}), 2,
                   "--env belongs to the executable, not to its payload: give it to 'build "
                   "--payload PAYLOAD --env NAME=VALUE'");
    EXPECT_FALSE(fs::exists(world.home / "e.zeq"));

    // Unlike in --run-args, {run_dir} in small letters is accepted here.
    const ToolRun folder =
        world.run({"build", "app", "--env", "A={run_dir}\\x", "-o", "dist/folder.exe"});
    ASSERT_EQ(folder.exit_code, 0) << folder.err;
    EXPECT_NE(slurp(world.home / "dist" / "folder.exe").find(".benv"), std::string::npos);

    const std::string payload = slurp(world.home / "good.zeq");
    const ToolRun plain = world.run({"build", "--payload", "good.zeq", "-o", "dist/plain.exe"});
    ASSERT_EQ(plain.exit_code, 0) << plain.err;
    const ToolRun given =
        world.run({"build", "--payload", "good.zeq", "--env", "A=1", "--env",
                   "NODE_COMPILE_CACHE={CACHE_DIR}\\{PRODUCT}\\cc", "-o", "dist/env.exe"});
    ASSERT_EQ(given.exit_code, 0) << given.err;
    const std::string image = slurp(world.home / "dist" / "env.exe");
    // Without --env the section is absent, so its name in the other executables shows that the
    // option put it there.
    EXPECT_EQ(slurp(world.home / "dist" / "plain.exe").find(".benv"), std::string::npos);
    EXPECT_NE(image.find(".benv"), std::string::npos);
    // The entries stand in the order of the command line, each closed by a zero unit. Their
    // variables are still in braces, as their values are not known before a start.
    EXPECT_NE(image.find(utf16le("A=1") + std::string(2, '\0') +
                         utf16le("NODE_COMPILE_CACHE={CACHE_DIR}\\{PRODUCT}\\cc") +
                         std::string(2, '\0')),
              std::string::npos);
    // The payload lies in the executable as one unbroken run of the same bytes, so settings can be
    // added to a ready payload without changing what it is.
    EXPECT_NE(image.find(payload), std::string::npos);
    EXPECT_EQ(slurp(world.home / "good.zeq"), payload);
    EXPECT_EQ(world.run({"verify", "dist/env.exe"}).exit_code, 0);
}
