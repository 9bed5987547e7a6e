#include "platform/user_only_security.h"

#include "platform/unique_handle.h"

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
