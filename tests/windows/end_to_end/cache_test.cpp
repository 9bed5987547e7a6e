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

// Copies the files and folders below from into to, which is made.
void copy_tree(const std::wstring& from, const std::wstring& to) {
    ASSERT_TRUE(CreateDirectoryW(to.c_str(), nullptr)) << narrow(to);
    for (const std::wstring& name : directory_entries(from)) {
        const std::wstring source = from + L"\\" + name;
        if (GetFileAttributesW(source.c_str()) & FILE_ATTRIBUTE_DIRECTORY) {
            copy_tree(source, to + L"\\" + name);
        } else {
            ASSERT_TRUE(CopyFileW(source.c_str(), (to + L"\\" + name).c_str(), TRUE))
                << narrow(source);
        }
    }
}

// The UTF-16LE bytes of text, as the launcher writes its seal and its build-time strings.
std::string utf16_bytes(const std::wstring& text) {
    return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
}

// bytes with every occurrence of the UTF-16LE text from replaced by to.
std::string replace_units(std::string bytes, const std::wstring& from, const std::wstring& to) {
    const std::string old_bytes = utf16_bytes(from);
    const std::string new_bytes = utf16_bytes(to);
    for (std::size_t at = bytes.find(old_bytes); at != std::string::npos;
         at = bytes.find(old_bytes, at + new_bytes.size())) {
        bytes.replace(at, old_bytes.size(), new_bytes);
    }
    return bytes;
}

// The payload identity in a cache directory's name: what follows "1.2.3.4_".
std::wstring payload_id_of(const std::wstring& cache) {
    return leaf(cache).substr(8, 32);
}

// What an attacker who knows the seal's form makes of a cache of another payload: its tree in
// cache's place, with its seal rewritten to name cache's payload (a seal that describes its
// tree then describes the planted one). Whatever was in cache's place goes first.
void plant_foreign_cache(const std::wstring& foreign, const std::wstring& cache) {
    remove_tree(cache);
    copy_tree(foreign, cache);
    const std::string seal = read_file(foreign + L"\\seal");
    ASSERT_NE(seal.find(utf16_bytes(payload_id_of(foreign))), std::string::npos);
    write_file(cache + L"\\seal",
               replace_units(seal, payload_id_of(foreign), payload_id_of(cache)));
}

// The files below a folder with their contents, for a check that nothing there changed.
std::map<std::wstring, std::string> contents_below(const std::wstring& folder,
                                                   const std::wstring& prefix = L"") {
    std::map<std::wstring, std::string> contents;
    for (const std::wstring& name : directory_entries(folder)) {
        const std::wstring path = folder + L"\\" + name;
        if (GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_DIRECTORY) {
            for (const auto& entry : contents_below(path, prefix + name + L"\\")) {
                contents.insert(entry);
            }
        } else {
            contents[prefix + name] = read_file(path);
        }
    }
    return contents;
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
        {"an entry after the tree's last",
         [](const std::wstring& c) {
             write_file(c + L"\\app\\sub dir\\\u00FCn\u00EF \u2202 \U0001D11E.txt.bak", "x");
         }},
        {"an entry after the seal's last",
         [](const std::wstring& c) {
             write_file(c + L"\\seal",
                        read_file(c + L"\\seal") +
                            utf16_bytes(std::wstring(L"Fzzz.txt") + std::wstring(5, L'\0')));
         }},
        {"a file 4 GiB larger",
         [](const std::wstring& c) {
             const std::wstring file = c + L"\\app\\data\\one.txt";
             run_unix_program(L"truncate", L"-s 4294967300", {file});
             WIN32_FILE_ATTRIBUTE_DATA data{};
             for (int poll = 0;
                  poll < 1000 && GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data) &&
                  data.nFileSizeHigh == 0;
                  ++poll) {
                 Sleep(10);
             }
             ASSERT_EQ(data.nFileSizeHigh, 1u);
             ASSERT_EQ(data.nFileSizeLow, 4u);
         }},
        {"writable by everyone",
         [](const std::wstring& c) { run_unix_program(L"chmod", L"o+rwx", {c}); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.damage);
        RunPlace place;
        const Seen first = run_in(place, L"e2e_cached", L"report");
        const std::wstring cache = cache_of(first);
        const std::string seal = read_file(cache + L"\\seal");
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
        EXPECT_EQ(read_file(cache + L"\\seal"), seal);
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

// A link in the cache's place, made from the Unix side after the cache was moved away: the
// system knows what the open reached by the link target's name, so it is foreign, neither used
// nor removed, and the start falls back; the link's target stays as it was.
TEST(Cache, LinkInTheCachesPlaceIsNeitherUsedNorRemoved) {
    RunPlace place;
    const Seen first = run_in(place, L"e2e_cached", L"report");
    const std::wstring cache = cache_of(first);
    const std::wstring moved = place.aside(L"moved");
    ASSERT_TRUE(swap_for_directory_link(cache, moved, moved));
    const auto before = contents_below(moved);

    expect_fallback(run_in(place, L"e2e_cached", L"report"), cache, first);
    expect_fallback(run_in(place, L"e2e_cached", L"report"), cache, first);
    EXPECT_NE(GetFileAttributesW(cache.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
    EXPECT_EQ(contents_below(moved), before);
    EXPECT_TRUE(remove_directory_link(cache));
}

// A link inside the tree, made from the Unix side in place of a folder that it moved away: the
// names, kinds and sizes below it are the payload's, but the tree is not the payload's, so the
// cache is never used; what the link points to stays as it was.
TEST(Cache, LinkInTheTreeMeansTheCacheIsNeverUsed) {
    RunPlace place;
    const Seen first = run_in(place, L"e2e_cached", L"report");
    const std::wstring cache = cache_of(first);
    const std::wstring folder = cache + L"\\app\\data\\deep";
    const std::wstring moved = place.aside(L"moved");
    ASSERT_TRUE(swap_for_directory_link(folder, moved, moved));
    const auto before = contents_below(moved);

    const Seen run = run_in(place, L"e2e_cached", L"report");
    EXPECT_EQ(run.exit_code, 0u);
    EXPECT_EQ(run.files, first.files);
    // Either the start fell back or it made the cache afresh: never through the link.
    if (run.env(L"BRUVIK_ONEFILE_CACHED") == L"1") {
        EXPECT_EQ(GetFileAttributesW(folder.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
    } else {
        expect_fallback(run, cache, first);
    }
    EXPECT_EQ(contents_below(moved), before);
    for (const std::wstring& name : directory_entries(product_folder(place))) {
        const std::wstring link = product_folder(place) + L"\\" + name + L"\\app\\data\\deep";
        if (GetFileAttributesW(link.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT && path_exists(link)) {
            EXPECT_TRUE(remove_directory_link(link));
        }
    }
}

// A foreign main.dll of another size with a seal rewritten to name this payload, in place of a
// good cache or before the first start: the tree is checked against the executable's own
// index, so nothing foreign runs; the planted tree is replaced.
TEST(Cache, ForeignLibraryWithARewrittenSealNeverRuns) {
    RunPlace reference_place;
    const Seen reference = run_in(reference_place, L"e2e_cached", L"report");
    const std::wstring reference_cache = cache_of(reference);
    for (const bool before_first_start : {false, true}) {
        SCOPED_TRACE(before_first_start ? "planted before the first start" : "planted after it");
        RunPlace place;
        // The attacker's cache: the same files around a foreign library.
        const Seen foreign = run_in(place, L"e2e_cached_foreign", L"report");
        const std::wstring foreign_cache =
            product_folder(place, L"E2E Cached Foreign") + L"\\" +
            directory_entries(product_folder(place, L"E2E Cached Foreign")).begin()->c_str();
        ASSERT_TRUE(path_exists(foreign_cache + L"\\seal"));
        std::wstring cache = product_folder(place) + L"\\" + leaf(reference_cache);
        if (before_first_start) {
            ASSERT_TRUE(CreateDirectoryW((place.temp() + L"\\cache").c_str(), nullptr) ||
                        GetLastError() == ERROR_ALREADY_EXISTS);
            ASSERT_TRUE(CreateDirectoryW(product_folder(place).c_str(), nullptr));
        } else {
            cache = cache_of(run_in(place, L"e2e_cached", L"report"));
        }
        plant_foreign_cache(foreign_cache, cache);
        ASSERT_NE(read_file(cache + L"\\app\\main.dll").size(),
                  read_file(reference_cache + L"\\app\\main.dll").size());

        const Seen run = run_in(place, L"e2e_cached", L"report");
        EXPECT_EQ(run.exit_code, 0u);
        EXPECT_EQ(run.files, reference.files);
        EXPECT_EQ(run.env(L"BRUVIK_ONEFILE_CACHED"), L"1");
        EXPECT_TRUE(read_file(cache + L"\\app\\main.dll") ==
                    read_file(reference_cache + L"\\app\\main.dll"));
    }
}

// A damaged cache whose replacement cannot remove a file that another process holds: the
// start falls back to its own directory, and no sealed directory is left in the cache's place;
// once the file is let go, a start makes a good cache.
TEST(Cache, ReplacementThatCannotRemoveAHeldFileFallsBackAndLeavesNothingSealed) {
    RunPlace place;
    const Seen first = run_in(place, L"e2e_cached", L"report");
    const std::wstring cache = cache_of(first);
    write_file(cache + L"\\app\\version.dll", "MZ planted");
    {
        const UniqueFileHandle held(CreateFileW((cache + L"\\app\\data\\one.txt").c_str(),
                                                GENERIC_READ, FILE_SHARE_READ, nullptr,
                                                OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(held);
        expect_fallback(run_in(place, L"e2e_cached", L"report"), cache, first);
        EXPECT_FALSE(path_exists(cache + L"\\seal"));
        for (const std::wstring& name : directory_entries(product_folder(place))) {
            EXPECT_FALSE(path_exists(product_folder(place) + L"\\" + name + L"\\seal"))
                << narrow(name);
        }
    }
    const Seen good = run_in(place, L"e2e_cached", L"report");
    EXPECT_EQ(good.library, first.library);
    EXPECT_EQ(good.files, first.files);
    EXPECT_EQ(good.env(L"BRUVIK_ONEFILE_CACHED"), L"1");
}

// A folder on the way to the cache that cannot be made (its parent made immutable from the
// Unix side, which binds root too): the start names that folder and the system's reason.
TEST(Cache, FolderThatCannotBeMadeIsNamedWithTheSystemsCode) {
    RunPlace place;
    const std::wstring parent = place.temp() + L"\\cache";
    ASSERT_TRUE(CreateDirectoryW(parent.c_str(), nullptr));
    run_unix_program(L"chattr", L"+i", {parent});
    // Probes until one cannot be made: each has a name of its own, as one made just before the
    // change took effect stays until it is undone.
    DWORD code = ERROR_SUCCESS;
    for (int poll = 0; poll < 1000 && code == ERROR_SUCCESS; ++poll) {
        const std::wstring probe = parent + L"\\probe" + std::to_wstring(poll);
        if (CreateDirectoryW(probe.c_str(), nullptr)) {
            RemoveDirectoryW(probe.c_str());
            Sleep(10);
        } else {
            code = GetLastError();
        }
    }
    ASSERT_NE(code, static_cast<DWORD>(ERROR_SUCCESS)) << "chattr +i took no effect";

    const std::wstring exe = launcher_path(L"e2e_cached");
    const ProcessResult result =
        run_launcher_process(exe, quote_argument(exe) + L" report", place.options());
    EXPECT_FALSE(path_exists(product_folder(place)));
    run_unix_program(L"chattr", L"-i", {parent});
    EXPECT_EQ(result.exit_code, 2u);
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(result.standard_error,
              "Error, couldn't create folder '" + narrow(product_folder(place)) + "'. ([Error " +
                  std::to_string(code) + "] " + system_error_text(code) +
                  ") Set BRUVIK_ONEFILE_ROOT to a folder where programs may run.\r\n");
    // Undone once a folder can be made again, so that the scratch folder can go.
    const std::wstring undone = parent + L"\\undone";
    for (int poll = 0; poll < 1000 && !CreateDirectoryW(undone.c_str(), nullptr); ++poll) {
        Sleep(10);
    }
    EXPECT_TRUE(path_exists(undone));
}

// An image whose cache template comes without an index (crafted: the build refuses to make
// one) trusts no cache, not even one that would pass: it runs as a per-run start of the cache's
// private siblings and leaves the cache as it found it.
TEST(Cache, ImageWithACacheTemplateButNoIndexRunsPerRun) {
    RunPlace place;
    const std::string image = read_file(launcher_path(L"e2e_unindexed_per_run"));
    const std::string crafted = replace_units(image, L"{PAYLOAD_ID}{PID}", L"{PAYLOAD_ID}_PID_");
    ASSERT_NE(crafted, image);
    const std::wstring exe = place.aside(L"crafted.exe");
    write_file(exe, crafted);
    // The payload's identity follows the template in the strings.
    const std::string id_prefix = utf16_bytes(L"{PAYLOAD_ID}_PID_") + std::string(2, '\0');
    const std::size_t id_at = crafted.find(id_prefix) + id_prefix.size();
    const std::string id_bytes = crafted.substr(id_at, 64);
    const std::wstring id(reinterpret_cast<const wchar_t*>(id_bytes.data()), 32);
    const std::wstring folder = product_folder(place, L"E2E Unindexed");
    const std::wstring cache = folder + L"\\1.2.3.4_" + id + L"_PID_";
    // A cache as a first start would leave it, with its seal.
    const std::wstring good_cache = cache_of(run_in(place, L"e2e_cached", L"report"));
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(cache.c_str(), nullptr));
    copy_tree(good_cache + L"\\app", cache + L"\\app");
    write_file(cache + L"\\seal", utf16_bytes(L"bruvik-onefile seal 2\n" + id + L"\n"));
    const auto before = contents_below(cache);

    for (int run = 0; run < 2; ++run) {
        const ProcessResult result =
            run_launcher_process(exe, quote_argument(exe) + L" report", place.options());
        EXPECT_TRUE(result.standard_error.empty()) << result.standard_error;
        const Seen seen = seen_in(result);
        EXPECT_EQ(seen.exit_code, 0u);
        EXPECT_EQ(leaf(seen.directory()).rfind(leaf(cache) + L"_run_", 0), 0u)
            << narrow(seen.library);
        EXPECT_EQ(seen.env(L"BRUVIK_ONEFILE_CACHED"), L"(absent)");
        EXPECT_FALSE(path_exists(seen.directory()));
    }
    EXPECT_EQ(contents_below(cache), before);
    EXPECT_EQ(directory_entries(folder), (std::set<std::wstring>{leaf(cache)}));
}

} // namespace
