#include "platform/user_only_security.h"

#include "platform/unique_handle.h"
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

// Who may change a directory, as read from its handle, for directories whose security is set
// from SDDL (USER stands for the token's user). Wine keeps a folder's security as its Unix mode
// and shows it back as entries for the user, the system, the administrators and everyone, so
// only what the mode can hold is played here: a foreign owner, deny or inherit-only entries
// and a missing DACL cannot be made under Wine.
TEST(DirectoryTrust, TellsOwnFromOpenToOthers) {
    const struct {
        const wchar_t* label;
        const wchar_t* sddl;
        DirectoryTrust trust;
    } cases[] = {
        {L"the user's alone", L"O:USERD:P(A;OICI;FA;;;USER)", DirectoryTrust::own},
        {L"others may read", L"O:USERD:P(A;;FA;;;USER)(A;;FR;;;WD)", DirectoryTrust::own},
        {L"others may write", L"O:USERD:P(A;;FA;;;USER)(A;;FW;;;WD)",
         DirectoryTrust::open_to_others},
        {L"others may do anything", L"O:USERD:P(A;;FA;;;USER)(A;;FA;;;WD)",
         DirectoryTrust::open_to_others},
    };
    const std::wstring user = current_user_sid();
    for (const auto& c : cases) {
        SCOPED_TRACE(narrow(c.label));
        std::wstring sddl = c.sddl;
        for (std::size_t at; (at = sddl.find(L"USER")) != std::wstring::npos;) {
            sddl.replace(at, 4, user);
        }
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
            sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr))
            << GetLastError();
        ScratchDirectory scratch;
        const std::wstring path = scratch.path() + L"\\d";
        ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr)) << GetLastError();
        const BOOL set = SetFileSecurityW(
            path.c_str(), OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, descriptor);
        LocalFree(descriptor);
        ASSERT_TRUE(set) << GetLastError();
        const UniqueFileHandle directory(
            CreateFileW(path.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                        OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        ASSERT_TRUE(directory) << GetLastError();
        EXPECT_EQ(directory_trust(directory.get()), c.trust);
    }
}
