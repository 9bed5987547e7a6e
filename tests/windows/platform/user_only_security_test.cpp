#include "platform/user_only_security.h"

#include "tests/windows/support/process.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <sddl.h>

#include <string>

namespace {

// The descriptor as it is handed to CreateDirectoryW, in SDDL. Wine shows a directory's DACL
// from its Unix mode, not the one it was made with, so the descriptor itself is what can be
// checked: protected, one entry for the token's user, inherited by files and folders alike.
TEST(UserOnlySecurity, IsOneProtectedEntryForTheUserInheritedByFilesAndFolders) {
    UserOnlySecurity security;
    ASSERT_TRUE(make_user_only_security(security)) << GetLastError();
    EXPECT_EQ(security.attributes.nLength, sizeof security.attributes);
    EXPECT_EQ(security.attributes.lpSecurityDescriptor, &security.descriptor);
    EXPECT_FALSE(security.attributes.bInheritHandle);
    wchar_t* text = nullptr;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
        &security.descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr));
    const std::wstring sddl = text;
    LocalFree(text);
    EXPECT_EQ(narrow(sddl), "D:P(A;OICI;FA;;;" + narrow(current_user_sid()) + ")");
}

} // namespace
