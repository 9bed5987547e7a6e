// Launchers that the build tool made with --run from a folder whose program is an ordinary
// executable (runner_program.cpp as bin\app.exe), run as a user runs them.

#include "tests/windows/support/process.h"
#include "tests/windows/support/scenario.h"

#include "platform/unique_handle.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <set>
#include <string>
#include <vector>

namespace {

using Arguments = std::vector<std::wstring>;

// What the program reported.
struct Report {
    Arguments argv;
    std::wstring program;
    std::wstring cwd;
    std::string input;

    // The run directory: the program lies in its folder bin.
    std::wstring run_directory() const {
        const std::wstring bin = program.substr(0, program.find_last_of(L'\\'));
        return bin.substr(0, bin.find_last_of(L'\\'));
    }
};

Report parse_report(const std::string& output) {
    Report report;
    for (std::size_t start = 0; start < output.size();) {
        std::size_t end = output.find('\n', start);
        end = end == std::string::npos ? output.size() : end;
        std::string line = output.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (line.rfind("argv[", 0) == 0) {
            const std::string units = line.substr(line.find('=') + 1);
            std::wstring argument;
            for (std::size_t i = 0; i + 4 <= units.size(); i += 4) {
                argument.push_back(
                    static_cast<wchar_t>(std::stoul(units.substr(i, 4), nullptr, 16)));
            }
            report.argv.push_back(argument);
        } else if (line.rfind("program=", 0) == 0) {
            report.program = widen(line.substr(8));
        } else if (line.rfind("cwd=", 0) == 0) {
            report.cwd = widen(line.substr(4));
        } else if (line.rfind("input=", 0) == 0) {
            report.input = line.substr(6);
        }
    }
    return report;
}

// Runs a launcher with arguments after its path, quoted as a user would.
ProcessResult run_launcher(const wchar_t* name, const Arguments& arguments,
                           const ProcessOptions& options) {
    return run_process(launcher_path(name), launcher_command_line(name, arguments), options);
}

// The program ran from a fresh run directory in place's temporary directory, in place's current
// directory, and nothing of the run is left.
void expect_clean_run(const RunPlace& place, const Report& report) {
    const std::wstring run_directory = report.run_directory();
    EXPECT_EQ(run_directory.rfind(place.temp() + L"\\onefile_", 0), 0u) << narrow(run_directory);
    EXPECT_EQ(report.program, run_directory + L"\\bin\\app.exe");
    EXPECT_EQ(report.cwd, place.current());
    EXPECT_EQ(directory_entries(place.temp()), std::set<std::wstring>{});
    place.expect_current_directory_untouched();
}

const Arguments awkward_arguments = {L"plain",
                                     L"two words",
                                     L"",
                                     L"tab\there",
                                     L"quote\"inside",
                                     L"\"",
                                     L"trailing\\",
                                     L"\\\"",
                                     L"C:\\Program Files\\App\\",
                                     L"--key=a b",
                                     L"\u00fcn\u00ef\u20ac\U0001D11E",
                                     L"   ",
                                     L""};

} // namespace

TEST(RunProgram, TheProgramGetsTheArgumentsAndItsExitCodeComesBackWhole) {
    RunPlace place;
    const ProcessResult result = run_launcher(L"run_app", awkward_arguments, place.options());
    EXPECT_EQ(result.exit_code, 0x80000005u) << result.standard_error;
    EXPECT_EQ(result.standard_error, "");
    const Report report = parse_report(result.standard_output);
    ASSERT_FALSE(report.argv.empty()) << result.standard_output;
    EXPECT_EQ(report.argv[0], report.program);
    EXPECT_EQ(Arguments(report.argv.begin() + 1, report.argv.end()), awkward_arguments);
    expect_clean_run(place, report);
}

TEST(RunProgram, RunArgsComeBeforeTheUsersArguments) {
    RunPlace place;
    const ProcessResult result =
        run_launcher(L"run_app_args", {L"user's one", L"x\"y", L""}, place.options());
    EXPECT_EQ(result.exit_code, 0x80000005u) << result.standard_error;
    const Report report = parse_report(result.standard_output);
    // Built with --run-args '--first "two words" tail\"q'.
    EXPECT_EQ(report.argv, (Arguments{report.program, L"--first", L"two words", L"tail\"q",
                                      L"user's one", L"x\"y", L""}));
    expect_clean_run(place, report);
}

TEST(RunProgram, ExitCodesPassThroughWithAll32Bits) {
    for (const DWORD code : {0x0u, 0x1u, 0x2u, 0x80000005u, 0xC0000005u, 0xFFFFFFFFu}) {
        wchar_t text[16];
        std::swprintf(text, 16, L"0x%08lX", static_cast<unsigned long>(code));
        SCOPED_TRACE(narrow(text));
        RunPlace place;
        const ProcessResult result = run_launcher(L"run_app", {L"exit", text}, place.options());
        EXPECT_EQ(result.exit_code, code) << result.standard_error;
        expect_clean_run(place, parse_report(result.standard_output));
    }
}

TEST(RunProgram, StandardHandlesReachTheProgramInBothVariants) {
    for (const wchar_t* name : {L"run_app", L"run_app_gui", L"run_app_console"}) {
        SCOPED_TRACE(narrow(name));
        RunPlace place;
        ProcessOptions options = place.options();
        options.standard_input = "through the pipe";
        const ProcessResult result = run_launcher(name, {L"input"}, options);
        EXPECT_EQ(result.exit_code, 0x80000005u) << result.standard_error;
        EXPECT_EQ(result.standard_error, "to standard error\r\n");
        const Report report = parse_report(result.standard_output);
        EXPECT_EQ(report.input, "through the pipe");
        expect_clean_run(place, report);
    }
}

// The tool refuses such a program; a payload of another writer can still name one.
TEST(RunProgram, AProgramThatCannotStartIsReportedAndTheRunDirectoryGoes) {
    RunPlace place;
    const ProcessResult result = run_launcher(L"run_not_a_program", {L"x"}, place.options());
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.standard_output, "");
    const std::string prefix = "Error, couldn't launch program '";
    const std::string code = "' ([Error 193] ";
    const std::string& error = result.standard_error;
    ASSERT_EQ(error.rfind(prefix, 0), 0u) << error;
    const std::size_t path_end = error.find(code);
    ASSERT_NE(path_end, std::string::npos) << error;
    const std::string path = error.substr(prefix.size(), path_end - prefix.size());
    EXPECT_EQ(path.rfind(narrow(place.temp()) + "\\onefile_", 0), 0u) << error;
    const std::string file = "\\data\\notes.txt";
    EXPECT_EQ(path.substr(path.size() - file.size()), file) << error;
    // The system's text with its insert filled: the program's path where it says %1.
    std::string text = system_error_text(193);
    const std::size_t insert = text.find("%1");
    if (insert != std::string::npos) {
        text.replace(insert, 2, path);
    }
    EXPECT_EQ(error.substr(path_end + code.size()), text + ")\r\n");
    EXPECT_EQ(error.find("%1"), std::string::npos) << error;
    EXPECT_EQ(directory_entries(place.temp()), std::set<std::wstring>{});
    place.expect_current_directory_untouched();
}

// The file= line of a report without its line end, or empty.
std::string printed_file(const std::string& output) {
    const std::size_t start = output.find("file=");
    if (start == std::string::npos) {
        return "";
    }
    std::string line = output.substr(start, output.find('\n', start) - start);
    if (!line.empty() && line.back() == '\r') {
        line.pop_back();
    }
    return line;
}

// A script host whose script lies in the run directory, named with {RUN_DIR} in --run-args: it
// finds it from any current directory, in a temporary directory whose path has blanks, as when
// the script is named directly; so does the same payload made an executable with new arguments
// in place of those it was packed with.
TEST(RunProgram, RunDirectoryReferencesNameTheScriptInTheRunDirectory) {
    const std::string script = "not a program\n";
    for (const wchar_t* name : {L"run_app_script", L"run_app_new_args"}) {
        SCOPED_TRACE(narrow(name));
        RunPlace place(L"temp with blanks");
        const ProcessResult result = run_launcher(name, {L"user's"}, place.options());
        const Report report = parse_report(result.standard_output);
        EXPECT_EQ(report.argv,
                  (Arguments{report.program, L"print",
                             report.run_directory() + L"\\data\\notes.txt", L"user's"}));
        const std::wstring direct_script = place.aside(L"script copy.txt");
        write_file(direct_script, script);
        const std::wstring program = launcher_path(L"runner_program");
        const ProcessResult direct = run_process(
            program, quote_argument(program) + L" print " + quote_argument(direct_script),
            place.options());
        EXPECT_EQ(result.exit_code, direct.exit_code) << result.standard_error;
        EXPECT_EQ(printed_file(result.standard_output), printed_file(direct.standard_output));
        EXPECT_EQ(printed_file(result.standard_output), "file=" + script.substr(0, 13))
            << result.standard_output;
        EXPECT_EQ(result.standard_error, "");
        expect_clean_run(place, report);
    }
}

// A cached run: both starts run the program from the one cache tree, where {RUN_DIR} names the
// script, and leave nothing in the temporary directory but the cache.
TEST(RunProgram, RunDirectoryReferencesNameTheCachedTreeOnEveryStart) {
    RunPlace place(L"temp with blanks");
    const std::wstring product_folder = place.temp() + L"\\cache\\run_app_script_cached\\";
    std::wstring first_tree;
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start);
        const ProcessResult result =
            run_launcher(L"run_app_script_cached", {L"user's"}, place.options());
        const Report report = parse_report(result.standard_output);
        const std::wstring tree = report.run_directory();
        EXPECT_EQ(tree.rfind(product_folder, 0), 0u) << narrow(tree);
        EXPECT_EQ(tree.substr(tree.size() - 4), L"\\app") << narrow(tree);
        EXPECT_EQ(report.argv,
                  (Arguments{report.program, L"print", tree + L"\\data\\notes.txt", L"user's"}));
        EXPECT_EQ(printed_file(result.standard_output), "file=not a program")
            << result.standard_output;
        EXPECT_EQ(result.standard_error, "");
        EXPECT_EQ(report.cwd, place.current());
        if (start == 0) {
            first_tree = tree;
        } else {
            EXPECT_EQ(tree, first_tree);
        }
    }
    EXPECT_EQ(directory_entries(place.temp()), std::set<std::wstring>{L"cache"});
    place.expect_current_directory_untouched();
}

// The value of a variable that the program printed (runner_program.cpp, command env).
std::wstring printed_variable(const std::string& output, const std::string& name) {
    const std::string key = "env " + name + "=";
    const std::size_t start = output.find(key);
    if (start == std::string::npos) {
        return L"(not printed)";
    }
    std::string value =
        output.substr(start + key.size(), output.find('\n', start) - start - key.size());
    if (!value.empty() && value.back() == '\r') {
        value.pop_back();
    }
    return widen(value);
}

// --env reaches the program through the runner's process: per-run, cached on every start, and
// given to a ready payload (with new --run-args, which replace its "exit 7"), which goes into the
// executable byte for byte (the tool's tests show the bytes); {RUN_DIR} is the directory that the
// program runs from.
TEST(RunProgram, EnvironmentOfTheBuildReachesTheProgram) {
    const struct {
        const wchar_t* launcher;
        const wchar_t* product;
        int starts;
    } cases[] = {{L"run_app_env", L"run_app_env", 1},
                 {L"run_app_env_cached", L"run_app_env_cached", 2},
                 {L"run_app_new_env", L"run_app_new_env", 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(narrow(c.launcher));
        RunPlace place(L"temp with blanks");
        for (int start = 0; start < c.starts; ++start) {
            SCOPED_TRACE(start);
            const ProcessResult result = run_launcher(
                c.launcher, {L"env", L"E2E_ENV_RUN", L"E2E_ENV_STABLE"}, place.options());
            // The program's own code for a command that asks for none.
            EXPECT_EQ(result.exit_code, 0x80000005u) << result.standard_error;
            EXPECT_EQ(result.standard_error, "");
            const Report report = parse_report(result.standard_output);
            EXPECT_EQ(report.run_directory().rfind(place.temp() + L"\\", 0), 0u)
                << narrow(report.program);
            EXPECT_EQ(printed_variable(result.standard_output, "E2E_ENV_RUN"),
                      report.run_directory() + L"\\data");
            EXPECT_EQ(printed_variable(result.standard_output, "E2E_ENV_STABLE"),
                      place.temp() + L"\\" + c.product);
        }
        EXPECT_EQ(directory_entries(place.temp()),
                  c.starts == 2 ? std::set<std::wstring>{L"cache"} : std::set<std::wstring>{});
        place.expect_current_directory_untouched();
    }
}

// The subsystem field of a launcher that the tool made.
WORD subsystem_of(const wchar_t* name) {
    const std::string image = read_file(launcher_path(name));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image.data());
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(image.data() + dos->e_lfanew);
    return nt->OptionalHeader.Subsystem;
}

TEST(RunProgram, TheLauncherIsAConsoleProgramLikeItsProgramUnlessToldOtherwise) {
    EXPECT_EQ(subsystem_of(L"runner_program"), IMAGE_SUBSYSTEM_WINDOWS_CUI);
    EXPECT_EQ(subsystem_of(L"run_app"), IMAGE_SUBSYSTEM_WINDOWS_CUI);
    EXPECT_EQ(subsystem_of(L"run_app_console"), IMAGE_SUBSYSTEM_WINDOWS_CUI);
    EXPECT_EQ(subsystem_of(L"run_app_gui"), IMAGE_SUBSYSTEM_WINDOWS_GUI);
}

// A program that ends by itself leaves what it started in the background running.
TEST(RunProgram, AProgramsBackgroundProcessOutlivesANormalEnd) {
    RunPlace place;
    const std::wstring started = place.aside(L"started.txt");
    const ProcessResult result = run_launcher(
        L"run_app_console", {L"spawn", started, launcher_path(L"runner_program")}, place.options());
    EXPECT_EQ(result.exit_code, 0u) << result.standard_error;
    ASSERT_TRUE(path_exists(started));
    const DWORD id = std::stoul(read_file(started));
    UniqueHandle background(OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, id));
    ASSERT_TRUE(background) << "the background process is gone";
    EXPECT_EQ(WaitForSingleObject(background.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    TerminateProcess(background.get(), 0);
    WaitForSingleObject(background.get(), 10000);
    EXPECT_EQ(directory_entries(place.temp()), std::set<std::wstring>{});
    place.expect_current_directory_untouched();
}

// The run directory that the program wrote into ready, or empty while there is none.
std::wstring read_ready_file(const std::wstring& ready) {
    const std::string bytes = path_exists(ready) ? read_file(ready) : std::string();
    return std::wstring(reinterpret_cast<const wchar_t*>(bytes.data()), bytes.size() / 2);
}

// Ctrl+C to the console variant while its program runs. The program takes 3 s over it: the
// runner waits for it rather than end at once, so the launcher removes the run directory only
// after the program has ended, and while it ended its files were still there.
SCENARIO(interrupt_program) {
    const std::wstring ready = scenario_argument(0);
    const std::wstring program = launcher_path(L"run_app_console");
    std::wstring bin;
    const int failed_step = interrupt_from_own_console(
        program, quote_argument(program) + L" interrupt " + quote_argument(ready), [&] {
            bin = read_ready_file(ready);
            return !bin.empty();
        });
    if (failed_step != 0) {
        return failed_step;
    }
    const std::string done = path_exists(ready + L".done") ? read_file(ready + L".done") : "";
    if (done != "kept") {
        return 25;
    }
    return path_exists(bin.substr(0, bin.find_last_of(L'\\'))) ? 26 : 0;
}

TEST(RunProgram, ConsoleInterruptLetsTheProgramEndBeforeTheRunDirectoryGoes) {
    RunPlace place;
    const std::wstring ready = place.aside(L"ready.txt");
    ProcessOptions options = place.options();
    const ProcessResult result = run_scenario("interrupt_program", options, quote_argument(ready));
    EXPECT_EQ(result.exit_code, 0u) << result.standard_output << result.standard_error;
    EXPECT_EQ(directory_entries(place.temp()), std::set<std::wstring>{});
    place.expect_current_directory_untouched();
}

// Ctrl+Break to the runner and its program, while the launcher's parent (whose handling of a
// console event the Ctrl+C tests show) waits on. The runner leaves the event to the program and
// goes on waiting for it: its handling of the event ends while the program still runs, held
// until the test releases it. The program's exit code then comes back whole, and its files were
// there until it ended. Wine's console sends no Ctrl+Break, so the event is delivered to each
// process as the system delivers one, at its control routine.
SCENARIO(break_program) {
    const std::wstring ready = scenario_argument(0);
    const std::wstring program = launcher_path(L"run_app_console");
    std::wstring command_line = quote_argument(program) + L" break " + quote_argument(ready);
    const UniqueHandle job(make_run_job());
    const UniqueHandle launcher =
        job ? start_here_in_job(job.get(), program, command_line) : UniqueHandle();
    if (!launcher) {
        return 21;
    }
    const DWORD parent = GetProcessId(launcher.get());
    std::wstring bin;
    for (int poll = 0; (bin = read_ready_file(ready)).empty(); ++poll) {
        if (poll == 6000 || WaitForSingleObject(launcher.get(), 10) == WAIT_OBJECT_0) {
            return 22;
        }
    }
    const bool handled = send_console_event_to(descendant_processes(parent), CTRL_BREAK_EVENT);
    write_file(ready + L".release", "");
    if (!handled) {
        return 23;
    }
    if (WaitForSingleObject(launcher.get(), 60000) != WAIT_OBJECT_0) {
        return 24;
    }
    DWORD exit_code = 0;
    if (!GetExitCodeProcess(launcher.get(), &exit_code) || exit_code != 0x1234) {
        return 27;
    }
    const std::string done = path_exists(ready + L".done") ? read_file(ready + L".done") : "";
    if (done != "kept") {
        return 25;
    }
    return path_exists(bin.substr(0, bin.find_last_of(L'\\'))) ? 26 : 0;
}

TEST(RunProgram, CtrlBreakIsLeftToTheProgramAndItsExitCodeComesBack) {
    RunPlace place;
    const std::wstring ready = place.aside(L"ready.txt");
    const ProcessResult result =
        run_scenario("break_program", place.options(), quote_argument(ready));
    EXPECT_EQ(result.exit_code, 0u) << result.standard_output << result.standard_error;
    EXPECT_EQ(directory_entries(place.temp()), std::set<std::wstring>{});
    place.expect_current_directory_untouched();
}

// A process that the program starts with CREATE_BREAKAWAY_FROM_JOB may leave the job that holds
// the program: its start succeeds, and it outlives the run.
TEST(RunProgram, AProcessStartedToBreakAwayFromTheJobStarts) {
    RunPlace place;
    const std::wstring started = place.aside(L"started.txt");
    const ProcessResult result =
        run_launcher(L"run_app_console", {L"breakaway", started, launcher_path(L"runner_program")},
                     place.options());
    EXPECT_EQ(result.exit_code, 0u) << result.standard_error;
    ASSERT_TRUE(path_exists(started));
    const std::string written = read_file(started);
    ASSERT_EQ(written.find("failed"), std::string::npos) << written;
    UniqueHandle background(
        OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, std::stoul(written)));
    ASSERT_TRUE(background) << "the process that broke away is gone";
    EXPECT_EQ(WaitForSingleObject(background.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    TerminateProcess(background.get(), 0);
    WaitForSingleObject(background.get(), 10000);
    EXPECT_EQ(directory_entries(place.temp()), std::set<std::wstring>{});
    place.expect_current_directory_untouched();
}

// Ctrl+C to the console variant while its program ignores it and has started a process of its
// own, which ignores it too: once the launcher's grace has ended, neither is left, and the run
// directory is gone.
SCENARIO(interrupt_ignoring_program) {
    const std::wstring ready = scenario_argument(0);
    const std::wstring program = launcher_path(L"run_app_console");
    RunProcesses processes;
    const int failed_step = interrupt_from_own_console(
        program,
        quote_argument(program) + L" ignore " + quote_argument(ready) + L" " +
            quote_argument(launcher_path(L"runner_program")),
        [&] { return path_exists(ready) && processes.alive() >= 4; }, &processes);
    std::printf("left %lu\n", processes.left);
    return failed_step;
}

TEST(RunProgram, AfterTheGraceOfAConsoleEventNothingOfTheProgramIsLeft) {
    RunPlace place;
    const std::wstring ready = place.aside(L"ready.txt");
    const ProcessResult result =
        run_scenario("interrupt_ignoring_program", place.options(), quote_argument(ready));
    EXPECT_EQ(result.exit_code, 0u) << result.standard_output << result.standard_error;
    EXPECT_EQ(result.standard_output, "left 0\r\n");
    EXPECT_EQ(directory_entries(place.temp()), std::set<std::wstring>{});
    place.expect_current_directory_untouched();
}
