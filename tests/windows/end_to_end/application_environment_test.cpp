// --env: the variables that the build gives the application reach its run_code, per-run and
// from a cache (on its first start and on later ones), with {RUN_DIR} written as the folder of
// the application's files and a template variable expanded.

#include "tests/windows/support/process.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

namespace {

// What the application reported (e2e_app.cpp, command env): its library and the variables.
struct Seen {
    std::wstring library;
    std::map<std::wstring, std::wstring> environment;
    std::wstring directory() const { return library.substr(0, library.find_last_of(L'\\')); }
};

Seen seen_in(const std::string& out) {
    Seen seen;
    for (std::size_t start = 0; start < out.size();) {
        std::size_t end = out.find('\n', start);
        end = end == std::string::npos ? out.size() : end;
        std::string line = out.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        const std::wstring wide = widen(line);
        if (wide.rfind(L"library=", 0) == 0) {
            seen.library = wide.substr(8);
        } else if (wide.rfind(L"env E2E_", 0) == 0) {
            const std::size_t equals = wide.find(L'=');
            seen.environment[wide.substr(4, equals - 4)] = wide.substr(equals + 1);
        }
    }
    return seen;
}

} // namespace

// Per-run the values name the run directory, which is removed at the end; cached they name the
// cache's tree, the same on the first start and on a later one. The stable value is the same
// for every start: a folder outside the checked tree.
TEST(Environment, ReachesTheApplicationPerRunAndCached) {
    const struct {
        const wchar_t* launcher;
        const wchar_t* product;
        bool cached;
    } cases[] = {{L"e2e_env", L"E2E Env", false}, {L"e2e_env_cached", L"E2E Env Cached", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(narrow(c.launcher));
        RunPlace place;
        const std::wstring exe = launcher_path(c.launcher);
        std::wstring first_directory;
        for (int start = 0; start < (c.cached ? 2 : 1); ++start) {
            SCOPED_TRACE(start);
            const ProcessResult result = run_launcher_process(
                exe, quote_argument(exe) + L" env E2E_ENV_RUN E2E_ENV_STABLE E2E_ENV_PLAIN",
                place.options());
            EXPECT_EQ(result.exit_code, 0u) << result.standard_error;
            EXPECT_EQ(result.standard_error, "");
            const Seen seen = seen_in(result.standard_output);
            const std::wstring directory = seen.directory();
            EXPECT_EQ(directory.rfind(place.temp() + L"\\", 0), 0u) << narrow(directory);
            EXPECT_EQ(seen.environment.at(L"E2E_ENV_RUN"), directory + L"\\data");
            EXPECT_EQ(seen.environment.at(L"E2E_ENV_STABLE"),
                      place.temp() + L"\\" + c.product + L"\\compile-cache");
            EXPECT_EQ(seen.environment.at(L"E2E_ENV_PLAIN"), L"a=b c");
            if (start == 0) {
                first_directory = directory;
            } else {
                EXPECT_EQ(directory, first_directory);
            }
        }
        EXPECT_EQ(directory_entries(place.temp()),
                  c.cached ? std::set<std::wstring>{L"cache"} : std::set<std::wstring>{});
        place.expect_current_directory_untouched();
    }
}
