#include "rundir/run_directory_hold.h"

#include "platform/unique_handle.h"
#include "tests/windows/support/process.h"

#include <gtest/gtest.h>

#include <string>

namespace {

UniqueFileHandle hold(const std::wstring& directory) {
    return UniqueFileHandle(hold_run_directory(directory.c_str()));
}

// A hold counts while it is open, whatever else is open in the directory; what it holds is
// one plain directory, which a second hold on the same directory matches and nothing else does.
TEST(RunDirectoryHold, CountsOnlyWhileOpenAndMatchesOnlyItsOwnDirectory) {
    ScratchDirectory scratch;
    const std::wstring run = scratch.path() + L"\\run";
    const std::wstring other = scratch.path() + L"\\other";
    ASSERT_TRUE(CreateDirectoryW(run.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(other.c_str(), nullptr));
    write_file(run + L"\\file.txt", "x");

    EXPECT_FALSE(run_directory_held(run.c_str()));
    EXPECT_FALSE(run_directory_held((scratch.path() + L"\\absent").c_str()));
    {
        // A file open inside holds nothing.
        const UniqueFileHandle file(CreateFileW((run + L"\\file.txt").c_str(), GENERIC_READ,
                                                FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                                nullptr));
        ASSERT_TRUE(file);
        EXPECT_FALSE(run_directory_held(run.c_str()));
    }
    UniqueFileHandle first = hold(run);
    ASSERT_TRUE(first);
    EXPECT_TRUE(run_directory_held(run.c_str()));
    EXPECT_FALSE(run_directory_held(other.c_str()));

    const UniqueFileHandle second = hold(run);
    const UniqueFileHandle elsewhere = hold(other);
    ASSERT_TRUE(second && elsewhere);
    EXPECT_TRUE(same_plain_directory(first.get(), second.get()));
    EXPECT_FALSE(same_plain_directory(first.get(), elsewhere.get()));
    const UniqueFileHandle file(CreateFileW((run + L"\\file.txt").c_str(), GENERIC_READ,
                                            FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    EXPECT_FALSE(same_plain_directory(first.get(), file.get()));

    first.reset();
    EXPECT_TRUE(run_directory_held(run.c_str())); // the second hold
}

} // namespace
