// The path rules of platform/path.h, each once for every caller: a table of cases per rule.

#include "platform/path.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cwchar>
#include <string>

namespace {

// Serves the trace messages only: units from 0x80 up become '?', so the result can be printed but
// not compared as a path.
std::string narrow(const wchar_t* text) {
    std::string out;
    for (; *text != L'\0'; ++text) {
        out += *text < 0x80 ? static_cast<char>(*text) : '?';
    }
    return out;
}

} // namespace

TEST(Path, LeafAndFolderSplitAtTheLastBackslash) {
    // folder_length counts the units before the last backslash: 7 for C:\Temp. It is 0 both for
    // \run and for run, which is why has_folder is checked separately.
    const struct {
        const wchar_t* path;
        const wchar_t* leaf;
        bool has_folder;
        std::size_t folder_length;
    } cases[] = {
        {L"C:\\Temp\\onefile_1_000000_AAAAAAAAAAA", L"onefile_1_000000_AAAAAAAAAAA", true, 7},
        {L"C:\\run", L"run", true, 2},
        {L"\\\\server\\share\\run", L"run", true, 14},
        {L"\\run", L"run", true, 0},
        {L"run", L"run", false, 0},
        {L"", L"", false, 0},
        {L"C:\\Temp\\", L"", true, 7},
        // A forward slash is no split: the paths split here are the launcher's own.
        {L"C:\\Temp/run", L"Temp/run", true, 2},
        {L"{TEMP}\\myapp\\run-{PID}", L"run-{PID}", true, 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(narrow(c.path));
        EXPECT_STREQ(path_leaf(c.path), c.leaf);
        EXPECT_EQ(path_has_folder(c.path), c.has_folder);
        EXPECT_EQ(path_folder_length(c.path), c.folder_length);
    }
}

// A path names its root when the system reads it without a current drive or directory, with
// either separator.
TEST(Path, NamesItsRootWithADriveOrAShare) {
    // A drive names the root only as letter, colon and separator together. C:Temp depends on the
    // current directory of drive C, and \Temp on the current drive.
    const struct {
        const wchar_t* path;
        bool names_root;
    } cases[] = {
        {L"C:\\Temp", true},
        {L"c:\\", true},
        {L"C:/Temp", true},
        {L"\\\\server\\share", true},
        {L"//server/share", true},
        {L"\\/server", true},
        {L"\\\\?\\C:\\Temp", true},
        {L"C:Temp", false},
        {L"C:", false},
        {L"\\Temp", false},
        {L"/Temp", false},
        {L"/", false},
        {L"\\", false},
        {L"Temp", false},
        {L"", false},
        {L"1:\\Temp", false},
        {L"CC:\\Temp", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(narrow(c.path));
        EXPECT_EQ(names_its_root(c.path), c.names_root);
    }
}

TEST(Path, RootOfAFullPath) {
    // The length leaves out the backslash after the root: 2 for C:\Temp\run, and 14 for
    // \\server\share, 8 units of server and 6 of share. A result of 0 means no root was
    // recognized, as when the server or share name is empty.
    const struct {
        const wchar_t* full;
        std::size_t root_length;
    } cases[] = {
        {L"C:\\Temp\\run", 2},
        {L"C:\\", 2},
        {L"\\\\server\\share\\run", 14},
        {L"\\\\server\\share", 14},
        {L"\\\\server\\\\run", 0},
        {L"\\\\server", 0},
        {L"\\\\\\share", 0},
        {L"\\\\.\\CON", 0},
        {L"C:/Temp", 0}, // full paths are written with backslashes
        {L"Temp", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(narrow(c.full));
        EXPECT_EQ(full_path_root_length(c.full), c.root_length);
    }
}

TEST(Path, JoinFitsOrLeavesThePathAlone) {
    // 12 units hold C:\Temp, a backslash, run and the terminator exactly: 7 + 1 + 3 + 1. Passing 4
    // as the leaf length needs 13, and the refusal must come before anything is written.
    wchar_t path[12];
    std::wcscpy(path, L"untouched");
    EXPECT_FALSE(join_path(path, 12, L"C:\\Temp", 7, L"run", 4));
    EXPECT_STREQ(path, L"untouched");
    EXPECT_TRUE(join_path(path, 12, L"C:\\Temp", 7, L"run", 3));
    EXPECT_STREQ(path, L"C:\\Temp\\run");
    // A backslash is added even when the folder already ends in one, so callers should pass a
    // folder length without it, as path_folder_length returns: 2 for C:\run.
    EXPECT_TRUE(join_path(path, 12, L"C:\\", 3, L"run", 3));
    EXPECT_STREQ(path, L"C:\\\\run");
}

TEST(Path, PlainDirectoryAndDotEntries) {
    EXPECT_TRUE(is_plain_directory(FILE_ATTRIBUTE_DIRECTORY));
    EXPECT_TRUE(is_plain_directory(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY));
    // Junctions and directory symbolic links carry both attributes; they lead elsewhere and do not
    // count as plain.
    EXPECT_FALSE(is_plain_directory(FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
    EXPECT_FALSE(is_plain_directory(FILE_ATTRIBUTE_NORMAL));
    EXPECT_FALSE(is_plain_directory(FILE_ATTRIBUTE_REPARSE_POINT));
    // INVALID_FILE_ATTRIBUTES has all bits set, the directory bit included, so a check of that bit
    // alone would take a failed query for a directory.
    EXPECT_FALSE(is_plain_directory(INVALID_FILE_ATTRIBUTES));

    // The length is passed separately, so units after it are not part of the name: "..x" with
    // length 2 is read as "..".
    const struct {
        const wchar_t* name;
        std::size_t length;
        bool dot;
    } cases[] = {
        {L".", 1, true},     {L"..", 2, true}, {L"...", 3, false},
        {L".a", 2, false},   {L"a", 1, false}, {L"..x", 2, true}, // only the length counts
        {L".git", 4, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(narrow(c.name));
        EXPECT_EQ(is_dot_entry(c.name, c.length), c.dot);
    }
}
