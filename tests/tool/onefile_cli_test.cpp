// The build tool's command line, run as a user runs it: what it refuses, with which message
// and exit code, and what pack and list produce.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Runs the build tool as a child process and checks its exit code and what it wrote to its two
// streams. Each test owns a ScratchDirectory that holds the input folders, the tool's output and
// the captured streams. run_tool starts the tool there, waits for it and returns a ToolRun;
// expect_refusal then checks the form of an error in it. Refused input is expected to exit with 1,
// a mistake in the command line with 2. The captured streams have fixed names, so a later run in
// the same directory replaces them, while each ToolRun keeps its own copy.
struct ToolRun {
    // Stays -1 for a tool that did not exit by itself, for example one ended by a signal; real
    // exit codes are 0 to 255.
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Reads in binary, so sizes and line ends come back as they are on disk. A file that cannot be
// opened gives an empty string.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Owns a fresh directory and removes it with all its contents at the end of the scope. Pass it by
// reference: the destructor of a copy would delete the directory while the test still uses it.
class ScratchDirectory {
  public:
    ScratchDirectory() {
        std::string pattern = (fs::temp_directory_path() / "onefile_cli_XXXXXX").string();
        // mkdtemp writes the generated name over the six X in place, so pattern has to be
        // writable. The pointer it returns leads into pattern, and path_ takes a copy before
        // pattern goes.
        path_ = mkdtemp(pattern.data());
    }
    ~ScratchDirectory() { fs::remove_all(path_); }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// Creates the parent folders first, so a test can name a nested file directly. The temporary
// stream closes at the end of its statement, so the contents are written out before a tool run can
// start.
void write(const fs::path& path, const std::string& contents) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << contents;
}

// Runs the tool with arguments; its streams go to files in scratch.
ToolRun run_tool(const ScratchDirectory& scratch, const std::vector<std::string>& arguments,
                 const std::vector<std::pair<std::string, std::string>>& environment = {}) {
    // Both files lie beside the application folder, not in it, so they are not packed along with
    // it.
    const fs::path out = scratch.path() / "stdout.txt";
    const fs::path err = scratch.path() / "stderr.txt";
    // argv holds pointers into these strings, so words must not change or go out of scope before
    // execv.
    std::vector<std::string> words = {BRUVIK_ONEFILE_TOOL_PATH};
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        // Set after the fork, so the variables reach this one run and leave the test process and
        // later runs unchanged. The 1 replaces a value inherited from the user's environment.
        for (const auto& [name, value] : environment) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        // The redirected streams stay in force across execv. Exit code 126 marks a failed
        // redirection and 127 a tool that could not be started; _exit leaves without flushing
        // buffers copied from the test process or running its exit handlers.
        if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr)) {
            _exit(126);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    // The files are complete only once the tool has ended, so they are read after the wait.
    waitpid(child, &status, 0);
    ToolRun run;
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = slurp(out);
    run.err = slurp(err);
    return run;
}

// One line on stderr, prefixed with the tool's name, holding the phrase.
void expect_refusal(const ToolRun& run, int exit_code, const std::string& phrase) {
    EXPECT_EQ(run.exit_code, exit_code) << run.err;
    // Searching backwards from position 0 can match only at the very start.
    EXPECT_EQ(run.err.rfind("bruvik-onefile: ", 0), 0u) << run.err;
    // The first line feed must be the last character, which makes it exactly one line. For an
    // empty text both sides are npos and this check passes; the prefix check above catches that
    // case.
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
    EXPECT_NE(run.err.find(phrase), std::string::npos) << run.err;
}

// An application folder: main.dll, a data file and a file in a subfolder.
fs::path make_application(const ScratchDirectory& scratch) {
    const fs::path app = scratch.path() / "app";
    write(app / "main.dll", "MZ main library");
    write(app / "readme.txt", "read me");
    write(app / "sub" / "data.bin", std::string(100000, 'x'));
    return app;
}

// Every case is refused with exit code 1 and must leave no output file behind.
TEST(OnefileCli, PackRefusesFoldersThatMakeNoLaunchablePayload) {
    ScratchDirectory scratch;
    const fs::path two_libraries = scratch.path() / "two";
    // The expected message counts 2 .dll files, so b.DLL has to count as a library despite its
    // capitals.
    write(two_libraries / "a.dll", "a");
    write(two_libraries / "b.DLL", "b");
    const fs::path no_library = scratch.path() / "none";
    write(no_library / "a.txt", "a");
    const fs::path empty = scratch.path() / "empty";
    // Folders alone do not count as content.
    fs::create_directories(empty / "only" / "folders");
    const fs::path app = make_application(scratch);
    fs::path long_name = scratch.path() / "long";
    std::string deep;
    // Six components of 200 letters with their separators make 1206 characters, and file.txt
    // brings the name to 1214, above the 1023 in the expected message. Each single component stays
    // short enough for common file systems to create it.
    for (int level = 0; level < 6; ++level) {
        deep += std::string(200, 'd') + "/";
    }
    // With a main library present, the long name is the only thing left to refuse.
    write(scratch.path() / "long" / "main.dll", "MZ");
    write(scratch.path() / "long" / (deep + "file.txt"), "deep");
    // 600 + 1 + 600 + 4 = 1205 units, the number the message must give. The file is not created,
    // so the length has to be reported rather than a missing file.
    const std::string long_main = std::string(600, 'm') + "/" + std::string(600, 'n') + ".dll";

    // A leading slash, a leading backslash and a drive letter each make a name absolute. '..' is
    // refused even where the path would lead back to an existing file, as sub/../main.dll does.
    const struct {
        fs::path folder;
        std::vector<std::string> options;
        const char* phrase;
    } cases[] = {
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
        EXPECT_FALSE(fs::exists(scratch.path() / "out.zeq"));
    }
}

// The --sdk folder does not exist, so a setting checked after the SDK lookup would give the wrong
// message and fail its case.
TEST(OnefileCli, BuildRefusesBadSettingsBeforeLookingForTheSdk) {
    ScratchDirectory scratch;
    const fs::path app = make_application(scratch);
    write(scratch.path() / "not.ico", "this is no icon");
    // 65536 is one above the range, and 1..2.3 has four parts of which one is empty. The scratch
    // directory itself serves as an icon path that exists but is no file. \xC3 opens a two-byte
    // UTF-8 sequence, and the space after it cannot complete one.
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

// Goes through the lookup in stages: no SDK folder, an SDK with one file, then a full SDK without
// a compiler.
TEST(OnefileCli, BuildSaysWhatIsMissingOfTheSdkAndTheToolchain) {
    ScratchDirectory scratch;
    const fs::path app = make_application(scratch);
    const fs::path partial_sdk = scratch.path() / "sdk";
    // This file is there, so the list of missing files has to begin with the launcher core
    // library.
    write(partial_sdk / "lib" / "libzstd.a", "");
    const std::string output = (scratch.path() / "app.exe").string();

    expect_refusal(run_tool(scratch, {"build", app.string(), "-o", output, "--sdk",
                                      (scratch.path() / "nowhere").string()}),
                   1, "no launcher SDK found (looked in " + (scratch.path() / "nowhere").string());
    // Here the folder comes from the environment variable instead of --sdk.
    expect_refusal(run_tool(scratch, {"build", app.string(), "-o", output},
                            {{"BRUVIK_ONEFILE_SDK", partial_sdk.string()}}),
                   1, "is incomplete (missing lib/libbruvik_launcher_core.a, lib/launcher_entry.o");

    // A complete SDK (the files only need to exist for the lookup) and no cross compiler.
    for (const char* file :
         {"lib/libbruvik_launcher_core.a", "lib/launcher_entry.o", "resources/payload.S.in",
          "resources/build_config.h.in", "resources/build_strings.c", "resources/launcher.rc",
          "resources/launcher.manifest", "resources/bruvik.ico"}) {
        write(partial_sdk / file, "");
    }
    // The made-up compiler name keeps the result the same on machines that do have a cross
    // compiler.
    expect_refusal(run_tool(scratch,
                            {"build", app.string(), "-o", output, "--sdk", partial_sdk.string()},
                            {{"BRUVIK_ONEFILE_CXX", "no-such-cross-g++"}}),
                   1, "the cross compiler no-such-cross-g++ is not installed");
    // All three runs share this output path, so one check covers them.
    EXPECT_FALSE(fs::exists(output));
}

TEST(OnefileCli, CommandLineMistakesExitWithTwo) {
    ScratchDirectory scratch;
    const fs::path app = make_application(scratch);
    const std::string output = (scratch.path() / "x").string();
    // The third case types -o, yet the message names the option by its long form, --output.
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.phrase);
        expect_refusal(run_tool(scratch, c.arguments), 2, c.phrase);
    }
    // Without arguments only the exit code is checked, not the one-line form of the message.
    EXPECT_EQ(run_tool(scratch, {}).exit_code, 2);
}

TEST(OnefileCli, EveryCommandHasHelp) {
    ScratchDirectory scratch;
    for (const char* command : {"build", "pack", "list"}) {
        const ToolRun run = run_tool(scratch, {command, "--help"});
        EXPECT_EQ(run.exit_code, 0);
        // Help is an answer, not an error: it exits with 0 and goes to standard output.
        EXPECT_EQ(run.out.rfind(std::string("usage: bruvik-onefile ") + command, 0), 0u) << run.out;
    }
    const ToolRun run = run_tool(scratch, {"--help"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_NE(run.out.find("commands:"), std::string::npos);
}

TEST(OnefileCli, PackThenListShowsTheMainLibraryFirstAndEveryFile) {
    ScratchDirectory scratch;
    const fs::path app = make_application(scratch);
    // A second library below the top level must not compete with main.dll.
    write(app / "sub" / "other.dll", "another library");
    const fs::path payload = scratch.path() / "app.zeq";
    const ToolRun pack = run_tool(scratch, {"pack", app.string(), "-o", payload.string()});
    ASSERT_EQ(pack.exit_code, 0) << pack.err;
    EXPECT_EQ(slurp(payload).substr(0, 3), "ZEQ");

    const ToolRun list = run_tool(scratch, {"list", payload.string()});
    ASSERT_EQ(list.exit_code, 0) << list.err;
    // Sizes are right-aligned in twelve columns and names use backslashes. The sum is 15 + 7 +
    // 100000 + 15 = 100037. main.dll would also come first by its name, so it takes the loop below
    // to show that the main library is moved to the front.
    EXPECT_EQ(list.out, "          15  main.dll\n"
                        "           7  readme.txt\n"
                        "      100000  sub\\data.bin\n"
                        "          15  sub\\other.dll\n"
                        "      100037  (4 files; payload of " +
                            std::to_string(fs::file_size(payload)) + " bytes)\n");

    // A main library in a subfolder, named with either separator, still comes first.
    for (const char* main_name : {"sub/other.dll", "./sub\\other.dll"}) {
        // Packs over the payload of the previous run, so the list below must show the new order.
        const ToolRun repack =
            run_tool(scratch, {"pack", app.string(), "-o", payload.string(), "--main", main_name});
        ASSERT_EQ(repack.exit_code, 0) << repack.err;
        const ToolRun relist = run_tool(scratch, {"list", payload.string()});
        EXPECT_EQ(relist.out.substr(0, relist.out.find('\n')), "          15  sub\\other.dll");
    }
}

// lib/helper.dll is not at the top, which leaves Program.DLL as the one candidate. Its extension
// counts in capitals, and the list keeps the name's spelling.
TEST(OnefileCli, TheOnlyLibraryAtTheTopIsTheMainLibrary) {
    ScratchDirectory scratch;
    const fs::path app = scratch.path() / "app";
    write(app / "zz.txt", "z");
    write(app / "Program.DLL", "MZ");
    write(app / "lib" / "helper.dll", "MZ helper");
    const fs::path payload = scratch.path() / "app.zeq";
    ASSERT_EQ(run_tool(scratch, {"pack", app.string(), "-o", payload.string()}).exit_code, 0);
    const ToolRun list = run_tool(scratch, {"list", payload.string()});
    EXPECT_EQ(list.out.substr(0, list.out.find('\n')), "           2  Program.DLL");
}

// Each file fails at a different point: no magic, the right magic with a broken stream behind it,
// the MZ of an executable followed by zeros, and a file that does not exist.
TEST(OnefileCli, ListRefusesWhatHoldsNoPayload) {
    ScratchDirectory scratch;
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

} // namespace
