#include "platform/user_only_security.h"

#include "platform/unique_handle.h"

#include <aclapi.h>

bool make_user_only_security(UserOnlySecurity& security) {
    UniqueHandle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) {
        token.release(); // what a failed call leaves there is no handle
        return false;
    }
    DWORD needed = 0;
    if (!GetTokenInformation(token.get(), TokenUser, security.user, sizeof security.user,
                             &needed)) {
        return false;
    }
    const PSID user = reinterpret_cast<TOKEN_USER*>(security.user)->User.Sid;
    auto* dacl = reinterpret_cast<ACL*>(security.dacl);
    if (!InitializeAcl(dacl, sizeof security.dacl, ACL_REVISION) ||
        !AddAccessAllowedAceEx(dacl, ACL_REVISION, OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                               FILE_ALL_ACCESS, user) ||
        !InitializeSecurityDescriptor(&security.descriptor, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&security.descriptor, TRUE, dacl, FALSE) ||
        !SetSecurityDescriptorControl(&security.descriptor, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
        return false;
    }
    security.attributes.nLength = sizeof security.attributes;
    security.attributes.lpSecurityDescriptor = &security.descriptor;
    security.attributes.bInheritHandle = FALSE;
    return true;
}

namespace {

// Any right that changes the directory, what it holds or who may do so.
constexpr ACCESS_MASK changing_rights =
    FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES | FILE_DELETE_CHILD |
    DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED;

} // namespace

DirectoryTrust directory_trust(HANDLE directory) {
    UserOnlySecurity own;
    if (!make_user_only_security(own)) {
        return DirectoryTrust::unknown;
    }
    const PSID user = reinterpret_cast<TOKEN_USER*>(own.user)->User.Sid;
    PSID owner = nullptr;
    ACL* dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(directory, SE_FILE_OBJECT,
                        OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                        &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
        return DirectoryTrust::unknown;
    }
    DirectoryTrust trust = DirectoryTrust::own;
    if (owner == nullptr || !EqualSid(owner, user)) {
        trust = DirectoryTrust::foreign_owner;
    } else if (dacl == nullptr) {
        trust = DirectoryTrust::open_to_others; // no DACL: everyone has every right
    } else {
        for (WORD i = 0; i < dacl->AceCount && trust == DirectoryTrust::own; ++i) {
            void* entry = nullptr;
            if (!GetAce(dacl, i, &entry)) {
                trust = DirectoryTrust::unknown;
                break;
            }
            const auto* header = static_cast<const ACE_HEADER*>(entry);
            if (header->AceType == ACCESS_DENIED_ACE_TYPE ||
                (header->AceFlags & INHERIT_ONLY_ACE)) {
                continue;
            }
            if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
                trust = DirectoryTrust::open_to_others; // a kind of entry not looked into
                break;
            }
            const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
            const PSID sid = const_cast<DWORD*>(&allowed->SidStart);
            // The system and the administrators rule the machine anyway; what Windows gives
            // them in a profile, and what Wine shows of a folder of the user's alone, is theirs.
            const bool machine = IsWellKnownSid(sid, WinLocalSystemSid) ||
                                 IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
            if ((allowed->Mask & changing_rights) != 0 && !EqualSid(sid, user) && !machine) {
                trust = DirectoryTrust::open_to_others;
            }
        }
    }
    LocalFree(descriptor);
    return trust;
}
