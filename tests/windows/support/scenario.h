#pragma once
// Scenarios: named pieces of a test executable that run in a fresh process of their own, for
// behaviour that ends the process (fatal exits, aborts) or needs untouched process-wide state.
// The test starts its own executable with --scenario NAME and reads the exact exit code,
// standard output and standard error.
//
//   SCENARIO(reader_refuses_bad_magic) { ...; return 0; }
//   TEST(...) { ProcessResult r = run_scenario("reader_refuses_bad_magic"); ... }

#include "tests/windows/support/process.h"

#include <string>

using ScenarioFunction = int (*)();

struct ScenarioRegistration {
    ScenarioRegistration(const char* name, ScenarioFunction function);
};

#define SCENARIO(name)                                                                             \
    static int scenario_##name();                                                                  \
    static ScenarioRegistration scenario_registration_##name(#name, scenario_##name);              \
    static int scenario_##name()

// Runs the scenario in a new process of this executable; extra_arguments follow its name and
// are available to it through scenario_arguments().
ProcessResult run_scenario(const char* name, const ProcessOptions& options = {},
                           const std::wstring& extra_arguments = L"");

// Inside a scenario: the words after its name on the command line.
int scenario_argument_count();
const wchar_t* scenario_argument(int index);

// The command line argument of this test executable's own path, quoted.
std::wstring quoted_own_path();
