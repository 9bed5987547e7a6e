// Launchers whose template is a cache (e2e_cached*:
// "{TEMP}\cache\{PRODUCT}\{VERSION}_{PAYLOAD_ID}", so that each test's temp folder holds its own;
// e2e_cache_default: --cache). A first start unpacks and seals, later ones run from the checked
// tree in their own process; a damaged cache is never run, a held one never touched, a foreign one
// never used.

#include "platform/unique_handle.h"
#include "tests/windows/support/process.h"
#include "tests/windows/support/scenario.h"

#include <gtest/gtest.h>

#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

// What the application reported (e2e_app.cpp): its library and its files with their sizes.
struct Seen {
    DWORD exit_code = 0;
    std::wstring library;
    std::map<std::wstring, std::wstring> environment;
    std::map<std::wstring, std::string> files; // name: "HASH SIZE"

    std::wstring directory() const { return library.substr(0, library.find_last_of(L'\\')); }
    std::wstring env(const wchar_t* name) const {
        const auto found = environment.find(name);
        return found == environment.end() ? L"(absent)" : found->second;
    }
};

Seen seen_in(const ProcessResult& result) {
    Seen seen;
    seen.exit_code = result.exit_code;
    std::size_t start = 0;
    const std::string& out = result.standard_output;
    while (start < out.size()) {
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
        } else if (wide.rfind(L"env ", 0) == 0 && wide.find(L'=') != std::wstring::npos) {
            seen.environment[wide.substr(4, wide.find(L'=') - 4)] =
                wide.substr(wide.find(L'=') + 1);
        } else if (wide.rfind(L"file ", 0) == 0) {
            const std::size_t size_end = wide.find(L' ', wide.find(L' ', 5) + 1);
            seen.files[wide.substr(size_end + 1)] = narrow(wide.substr(5, size_end - 5));
        }
    }
    return seen;
}

// Runs a launcher in place, from a scratch current directory with canaries.
Seen run_in(const RunPlace& place, const wchar_t* name, const std::wstring& arguments) {
    const std::wstring exe = launcher_path(name);
    const ProcessResult result =
        run_launcher_process(exe, quote_argument(exe) + L" " + arguments, place.options());
    EXPECT_TRUE(result.standard_error.empty()) << result.standard_error;
    return seen_in(result);
}

std::wstring product_folder(const RunPlace& place, const wchar_t* product = L"E2E Cached") {
    return place.temp() + L"\\cache\\" + product;
}

std::wstring leaf(const std::wstring& path) {
    return path.substr(path.find_last_of(L'\\') + 1);
}

// The cache directory that a good run of the application reported: the folder above its tree.
std::wstring cache_of(const Seen& seen) {
    EXPECT_EQ(seen.exit_code, 0u);
    EXPECT_EQ(seen.env(L"BRUVIK_ONEFILE_CACHED"), L"1");
    const std::wstring tree = seen.directory();
    EXPECT_EQ(leaf(tree), L"app") << narrow(tree);
    return tree.substr(0, tree.find_last_of(L'\\'));
}

FILETIME creation_time(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    EXPECT_TRUE(GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) << narrow(path);
    return data.ftCreationTime;
}

bool same_time(const FILETIME& a, const FILETIME& b) {
    return a.dwLowDateTime == b.dwLowDateTime && a.dwHighDateTime == b.dwHighDateTime;
}

// A run from the cache that first made, with nothing else left in its product's folder.
void expect_from_cache(const Seen& run, const Seen& first, const RunPlace& place) {
    EXPECT_EQ(run.exit_code, 0u);
    EXPECT_EQ(run.library, first.library);
    EXPECT_EQ(run.files, first.files);
    EXPECT_EQ(directory_entries(product_folder(place)),
              (std::set<std::wstring>{leaf(cache_of(first))}));
}

// A run that could not use the cache: it ran from a per-run sibling of cache, on the payload's
// own files (those of reference), and removed the sibling at its end.
void expect_fallback(const Seen& run, const std::wstring& cache, const Seen& reference) {
    EXPECT_EQ(run.exit_code, 0u);
    EXPECT_EQ(leaf(run.directory()).rfind(leaf(cache) + L"_run_", 0), 0u) << narrow(run.library);
    EXPECT_EQ(run.files, reference.files);
    EXPECT_EQ(run.env(L"BRUVIK_ONEFILE_CACHED"), L"(absent)");
    EXPECT_FALSE(path_exists(run.directory()));
}

// The owner of a file or directory in SDDL, as the system shows it; empty when it cannot be
// read.
std::wstring owner_text(const std::wstring& path) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    std::wstring text;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                              nullptr, nullptr, nullptr, &descriptor) == ERROR_SUCCESS) {
        wchar_t* sid = nullptr;
        if (ConvertSidToStringSidW(owner, &sid)) {
            text = sid;
            LocalFree(sid);
        }
        LocalFree(descriptor);
    }
    return text;
}

TEST(Cache, FirstStartSealsAndLaterStartsRunFromItWithoutUnpacking) {
    RunPlace place;
    const Seen first = run_in(place, L"e2e_cached", L"report");
    const std::wstring cache = cache_of(first);
    EXPECT_EQ(cache.substr(0, product_folder(place).size() + 1), product_folder(place) + L"\\");
    EXPECT_EQ(leaf(cache).rfind(L"1.2.3.4_", 0), 0u) << narrow(cache);
    EXPECT_EQ(leaf(cache).size(), 8u + 32u);
    EXPECT_EQ(first.env(L"BRUVIK_ONEFILE_CACHED"), L"1");
    EXPECT_EQ(first.env(L"BRUVIK_ONEFILE_DIRECTORY"), test_binary_directory());
    EXPECT_FALSE(first.env(L"BRUVIK_ONEFILE_PARENT").empty());
    EXPECT_EQ(first.files.size(), 5u);
    // The seal beside the tree; nothing else in the cache or its folder, no child's hold.
    EXPECT_EQ(directory_entries(cache), (std::set<std::wstring>{L"app", L"seal"}));
    EXPECT_EQ(directory_entries(product_folder(place)), (std::set<std::wstring>{leaf(cache)}));
    EXPECT_EQ(first.env(L"BRUVIK_ONEFILE_HOLD"), L"(absent)");
    const FILETIME made = creation_time(first.library);

    const Seen exit_code = run_in(place, L"e2e_cached", L"exit 0x8000002A");
    EXPECT_EQ(exit_code.exit_code, 0x8000002Au);
    const Seen later = run_in(place, L"e2e_cached", L"report");
    EXPECT_EQ(later.exit_code, 0u);
    EXPECT_EQ(later.library, first.library);
    EXPECT_EQ(later.files, first.files);
    EXPECT_EQ(later.env(L"BRUVIK_ONEFILE_CACHED"), L"1");
    EXPECT_TRUE(same_time(creation_time(later.library), made)) << "unpacked again";
    EXPECT_EQ(directory_entries(product_folder(place)), (std::set<std::wstring>{leaf(cache)}));
}

// Each damage that a cache can suffer, made after a good first start: the next start never
// runs the application on the damaged tree but replaces it (no live run holds it) and runs on
// the payload's own files.
TEST(Cache, DamagedCacheIsReplacedAndNeverRun) {
    const struct {
        const char* damage;
        std::function<void(const std::wstring& cache)> make;
    } cases[] = {
        {"a file missing",
         [](const std::wstring& c) { DeleteFileW((c + L"\\app\\data\\one.txt").c_str()); }},
        {"a file of another size",
         [](const std::wstring& c) { write_file(c + L"\\app\\empty.bin", "grown"); }},
        {"a library dropped in beside the application's",
         [](const std::wstring& c) { write_file(c + L"\\app\\version.dll", "MZ planted"); }},
        {"a file added in a folder",
         [](const std::wstring& c) { write_file(c + L"\\app\\data\\deep\\x.txt", "x"); }},
        {"a folder in a file's place",
         [](const std::wstring& c) {
             DeleteFileW((c + L"\\app\\empty.bin").c_str());
             CreateDirectoryW((c + L"\\app\\empty.bin").c_str(), nullptr);
         }},
        {"no seal", [](const std::wstring& c) { DeleteFileW((c + L"\\seal").c_str()); }},
        {"the seal of another payload",
         [](const std::wstring& c) {
             std::string seal = read_file(c + L"\\seal");
             // The identity follows the header's 22 units.
             seal[44] = seal[44] == '0' ? '1' : '0';
             write_file(c + L"\\seal", seal);
         }},
        {"an extra entry beside the seal",
         [](const std::wstring& c) { write_file(c + L"\\notes.txt", "x"); }},
        {"writable by everyone",
         [](const std::wstring& c) { run_unix_program(L"chmod", L"o+rwx", {c}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.damage);
        RunPlace place;
        const Seen first = run_in(place, L"e2e_cached", L"report");
        const std::wstring cache = cache_of(first);
        c.make(cache);
        if (std::string(c.damage) == "writable by everyone") {
            for (int poll = 0; poll < 1000 && dacl_text(cache).find(L";WD)") == std::wstring::npos;
                 ++poll) {
                Sleep(10);
            }
            ASSERT_NE(dacl_text(cache).find(L";WD)"), std::wstring::npos)
                << narrow(dacl_text(cache));
        }
        // What was replaced is gone, with nothing left beside the new cache.
        expect_from_cache(run_in(place, L"e2e_cached", L"report"), first, place);
        EXPECT_EQ(directory_entries(cache), (std::set<std::wstring>{L"app", L"seal"}));
        EXPECT_EQ(dacl_text(cache).find(L";WD)"), std::wstring::npos);
    }
}

// While a live run holds the cache, a damaged cache is left alone: the next start runs from a
// private per-run sibling of its own, with the child, and removes it at its end. Once the
// holder is gone, the damage is replaced.
TEST(Cache, HeldDamagedCacheIsLeftAloneAndTheRunFallsBackToItsOwnDirectory) {
    RunPlace place;
    const Seen first = run_in(place, L"e2e_cached", L"report");
    const std::wstring cache = cache_of(first);
    const std::wstring ready = place.aside(L"ready.txt");
    const std::wstring go = place.aside(L"go.txt");
    ProcessResult held;
    std::thread holder([&] {
        const std::wstring exe = launcher_path(L"e2e_cached");
        held = run_launcher_process(exe,
                                    quote_argument(exe) + L" await " + quote_argument(ready) +
                                        L" " + quote_argument(go),
                                    place.options());
    });
    for (int poll = 0; poll < 600 && !path_exists(ready); ++poll) {
        Sleep(100);
    }
    ASSERT_TRUE(path_exists(ready));
    write_file(cache + L"\\app\\version.dll", "MZ planted");

    expect_fallback(run_in(place, L"e2e_cached", L"report"), cache, first);
    EXPECT_TRUE(path_exists(cache + L"\\app\\version.dll"));

    write_file(go, "go");
    holder.join();
    EXPECT_EQ(held.exit_code, 0u) << held.standard_error;
    expect_from_cache(run_in(place, L"e2e_cached", L"report"), first, place);
    EXPECT_FALSE(path_exists(cache + L"\\app\\version.dll"));
}

// An application that alters its own cached files and starts itself again: the new instance,
// which its parent's live run makes no child, finds the cache damaged and held, and runs from a
// per-run directory of its own on the payload's files; the start after replaces the cache.
TEST(Cache, RestartedApplicationThatAlteredItsCacheRunsOnThePayloadsFiles) {
    RunPlace place;
    const Seen first = run_in(place, L"e2e_cached", L"report");
    const std::wstring cache = cache_of(first);
    // The restarted instance's report comes last.
    expect_fallback(run_in(place, L"e2e_cached", L"respawn"), cache, first);
    EXPECT_EQ(read_file(cache + L"\\app\\data\\one.txt"), "changed");

    expect_from_cache(run_in(place, L"e2e_cached", L"report"), first, place);
}

// A cache directory that another account owns is never used and never removed. Wine shows a
// file's owner from its Unix owner, so chown stands for the other account.
TEST(Cache, ForeignOwnedCacheIsNeitherUsedNorRemoved) {
    RunPlace place;
    const Seen first = run_in(place, L"e2e_cached", L"report");
    const std::wstring cache = cache_of(first);
    run_unix_program(L"chown", L"-R 65534:65534", {cache});
    for (int poll = 0; poll < 1000 && owner_text(cache) == current_user_sid(); ++poll) {
        Sleep(10);
    }
    if (owner_text(cache) == current_user_sid()) {
        GTEST_SKIP() << "chown took no effect: playing another account needs root on Wine's side";
    }
    expect_fallback(run_in(place, L"e2e_cached", L"report"), cache, first);
    EXPECT_TRUE(path_exists(cache + L"\\seal"));
    // Back to the tests' own account (root), so that the scratch folder can go.
    run_unix_program(L"chown", L"-R 0:0", {cache});
}

TEST(Cache, SixteenFirstStartsAtOnceLeaveOneSealedDirectoryAndAllExitCodes) {
    RunPlace place;
    std::vector<Seen> seen(16);
    std::vector<std::thread> runs;
    for (int i = 0; i < 16; ++i) {
        runs.emplace_back([&, i] {
            const std::wstring exe = launcher_path(L"e2e_cached");
            seen[i] = seen_in(run_launcher_process(
                exe, quote_argument(exe) + L" exit " + std::to_wstring(100 + i), place.options()));
        });
    }
    for (std::thread& run : runs) {
        run.join();
    }
    const Seen reference = run_in(place, L"e2e_cached", L"report");
    const std::wstring cache = cache_of(reference);
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(seen[i].exit_code, static_cast<DWORD>(100 + i)) << i;
        EXPECT_EQ(seen[i].files, reference.files) << i;
        // None fell back: the losers used the winner's directory.
        EXPECT_EQ(seen[i].library, reference.library) << i;
    }
    EXPECT_EQ(directory_entries(product_folder(place)), (std::set<std::wstring>{leaf(cache)}));
    EXPECT_EQ(directory_entries(cache), (std::set<std::wstring>{L"app", L"seal"}));
}

// The sibling that a first start of e2e_cached_large unpacks into, once its main library is
// there; empty until then.
std::wstring unpacking_sibling(const std::wstring& folder) {
    if (path_exists(folder)) {
        for (const std::wstring& name : directory_entries(folder)) {
            if (name.find(L"_run_") != std::wstring::npos &&
                path_exists(folder + L"\\" + name + L"\\app\\main.dll")) {
                return folder + L"\\" + name;
            }
        }
    }
    return L"";
}

// In a console of its own: interrupts a first start of e2e_cached_large while it unpacks.
// 0 when what it unpacked is gone and nothing sealed is left; 30 when a seal is left, 31 when
// the unpacked tree is.
SCENARIO(interrupt_first_cached_start) {
    const std::wstring folder = scenario_argument(0);
    const std::wstring program = launcher_path(L"e2e_cached_large");
    std::wstring sibling;
    const int failed_step =
        interrupt_from_own_console(program, quote_argument(program) + L" report",
                                   [&] { return !(sibling = unpacking_sibling(folder)).empty(); });
    if (failed_step != 0) {
        return failed_step;
    }
    for (const std::wstring& name : directory_entries(folder)) {
        if (path_exists(folder + L"\\" + name + L"\\seal")) {
            return 30;
        }
    }
    return path_exists(sibling + L"\\app") ? 31 : 0;
}

TEST(Cache, ConsoleEventDuringTheFirstUnpackingLeavesNoSealedDirectory) {
    RunPlace place;
    ProcessOptions options = place.options();
    options.current_directory = place.current();
    const ProcessResult result =
        run_scenario("interrupt_first_cached_start", options,
                     quote_argument(product_folder(place, L"E2E Cached Large")));
    EXPECT_EQ(result.exit_code, 0u) << result.standard_output << result.standard_error;
    place.expect_current_directory_untouched();
}

// A first start killed while it unpacks leaves no sealed directory, and the next start makes
// a good one.
TEST(Cache, FirstStartKilledWhileUnpackingLeavesNoSealAndTheNextStartIsGood) {
    RunPlace place;
    const std::wstring folder = product_folder(place, L"E2E Cached Large");
    const std::wstring exe = launcher_path(L"e2e_cached_large");
    SetEnvironmentVariableW(L"TMP", place.temp().c_str());
    SetEnvironmentVariableW(L"TEMP", place.temp().c_str());
    std::wstring line = quote_argument(exe) + L" report";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    UniqueProcessInformation created;
    ASSERT_TRUE(create_process_retrying(exe.c_str(), line.data(), nullptr, nullptr, FALSE, 0,
                                        nullptr, place.current().c_str(), &startup, created.put()));
    std::wstring unpacking;
    for (int poll = 0; poll < 6000 && (unpacking = unpacking_sibling(folder)).empty(); ++poll) {
        Sleep(10);
    }
    ASSERT_FALSE(unpacking.empty());
    TerminateProcess(created.get().hProcess, 99);
    WaitForSingleObject(created.get().hProcess, 60000);
    for (const std::wstring& name : directory_entries(folder)) {
        EXPECT_FALSE(path_exists(folder + L"\\" + name + L"\\seal")) << narrow(name);
        EXPECT_NE(name.find(L"_run_"), std::wstring::npos) << narrow(name);
    }

    const Seen good = run_in(place, L"e2e_cached_large", L"report");
    EXPECT_EQ(good.exit_code, 0u);
    EXPECT_EQ(good.files.size(), 1u + 40u + 2000u);
    const std::wstring cache = cache_of(good);
    EXPECT_TRUE(path_exists(cache + L"\\seal"));
    // The killed start's sibling stays until it is a minute old, for a later start's sweep.
    EXPECT_EQ(directory_entries(folder), (std::set<std::wstring>{leaf(cache), leaf(unpacking)}));
    place.expect_current_directory_untouched();
}

// A rebuilt payload of the same version gets a cache of its own; the start that makes it
// removes the caches of older payloads of the product that no run holds, but the newest other.
TEST(Cache, OlderPayloadsOfTheProductAreSweptButTheNewestOther) {
    RunPlace place;
    const Seen old_build = run_in(place, L"e2e_cached", L"report");
    ASSERT_EQ(old_build.exit_code, 0u);
    const std::wstring kept = cache_of(old_build);
    const std::wstring folder = product_folder(place);
    const std::wstring older = folder + L"\\1.2.3.3_0123456789abcdef0123456789abcdef";
    const std::wstring oldest = folder + L"\\1.0.0.0_fedcba9876543210fedcba9876543210";
    const std::wstring other = folder + L"\\notes_1.0.0.0";
    for (const std::wstring& path : {older, oldest, other}) {
        ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr));
        write_file(path + L"\\main.dll", "MZ");
    }
    make_old(kept, 1);
    make_old(older, 2);
    make_old(oldest, 3);
    make_old(other, 4);

    // The sweep runs beside the application, which holds on long enough for it.
    const Seen rebuilt = run_in(place, L"e2e_cached_other", L"hold 3000 0");
    EXPECT_EQ(rebuilt.exit_code, 0u);
    const std::wstring current = cache_of(rebuilt);
    EXPECT_NE(current, kept);
    EXPECT_EQ(rebuilt.files, old_build.files);
    EXPECT_EQ(directory_entries(folder),
              (std::set<std::wstring>{leaf(current), leaf(kept), leaf(other)}));
}

// --cache: below the user's local application data, a folder per product.
TEST(Cache, CacheOptionPutsItBelowTheLocalApplicationData) {
    wchar_t local[MAX_PATH];
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, local),
              S_OK);
    const std::wstring folder = std::wstring(local) + L"\\bruvik-onefile\\E2E Cache Default";
    remove_tree(folder);
    RunPlace place;
    const Seen first = run_in(place, L"e2e_cache_default", L"report");
    const Seen later = run_in(place, L"e2e_cache_default", L"exit 3");
    EXPECT_EQ(first.exit_code, 0u);
    EXPECT_EQ(later.exit_code, 3u);
    const std::wstring cache = cache_of(first);
    EXPECT_EQ(cache.substr(0, folder.size() + 1), folder + L"\\") << narrow(cache);
    EXPECT_EQ(leaf(cache).rfind(L"1.0.0.0_", 0), 0u);
    EXPECT_TRUE(directory_entries(place.temp()).empty());
    remove_tree(folder);
}

} // namespace
