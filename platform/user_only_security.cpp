#include "platform/user_only_security.h"

#include "platform/unique_handle.h"

#include <winternl.h>

#include <cstddef>
#include <cstdlib>

// The system's own security routines, from ntdll: the advapi32 forms would load three more
// libraries into every start of the launcher, which under Wine costs more than all of this.
extern "C" {
NTSYSAPI NTSTATUS NTAPI NtOpenProcessToken(HANDLE process, ACCESS_MASK access, PHANDLE token);
NTSYSAPI NTSTATUS NTAPI NtQueryInformationToken(HANDLE token, TOKEN_INFORMATION_CLASS kind,
                                                PVOID information, ULONG length, PULONG returned);
NTSYSAPI NTSTATUS NTAPI NtQuerySecurityObject(HANDLE object, SECURITY_INFORMATION wanted,
                                              PSECURITY_DESCRIPTOR descriptor, ULONG length,
                                              PULONG needed);
NTSYSAPI NTSTATUS NTAPI RtlCreateAcl(PACL acl, ULONG length, ULONG revision);
NTSYSAPI NTSTATUS NTAPI RtlAddAccessAllowedAceEx(PACL acl, ULONG revision, ULONG flags,
                                                 ACCESS_MASK mask, PSID sid);
NTSYSAPI NTSTATUS NTAPI RtlCreateSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor,
                                                    ULONG revision);
NTSYSAPI NTSTATUS NTAPI RtlSetDaclSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor,
                                                     BOOLEAN present, PACL dacl, BOOLEAN defaulted);
NTSYSAPI NTSTATUS NTAPI RtlSetControlSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor,
                                                        SECURITY_DESCRIPTOR_CONTROL mask,
                                                        SECURITY_DESCRIPTOR_CONTROL bits);
NTSYSAPI NTSTATUS NTAPI RtlGetOwnerSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, PSID* owner,
                                                      PBOOLEAN defaulted);
NTSYSAPI NTSTATUS NTAPI RtlGetDaclSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor,
                                                     PBOOLEAN present, PACL* dacl,
                                                     PBOOLEAN defaulted);
NTSYSAPI NTSTATUS NTAPI RtlGetAce(PACL acl, ULONG index, PVOID* ace);
NTSYSAPI BOOLEAN NTAPI RtlEqualSid(PSID first, PSID second);
}

namespace {

// Sets the thread's last error from status, as the advapi32 forms do; whether it succeeded.
bool succeeded(NTSTATUS status) {
    if (NT_SUCCESS(status)) {
        return true;
    }
    SetLastError(RtlNtStatusToDosError(status));
    return false;
}

// Any right that changes the directory, what it holds or who may do so.
constexpr ACCESS_MASK changing_rights =
    FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES | FILE_DELETE_CHILD |
    DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL | MAXIMUM_ALLOWED;

// A SID of the NT authority with one or two subauthorities, as the system lays it out.
struct AuthoritySid {
    BYTE revision;
    BYTE count;
    SID_IDENTIFIER_AUTHORITY authority;
    DWORD subauthorities[2];
};

// S-1-5-18 and S-1-5-32-544.
AuthoritySid local_system{SID_REVISION, 1, SECURITY_NT_AUTHORITY, {SECURITY_LOCAL_SYSTEM_RID, 0}};
AuthoritySid administrators{
    SID_REVISION, 2, SECURITY_NT_AUTHORITY, {SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS}};

// Room for a directory's owner and DACL as the system returns them, first; a larger one is
// asked for again in the size it needs.
constexpr ULONG descriptor_room = 1024;
constexpr NTSTATUS buffer_too_small = static_cast<NTSTATUS>(0xC0000023);
constexpr NTSTATUS no_memory = static_cast<NTSTATUS>(0xC0000017);

} // namespace

bool make_user_only_security(UserOnlySecurity& security) {
    UniqueHandle token;
    if (!succeeded(NtOpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put()))) {
        token.release(); // what a failed call leaves there is no handle
        return false;
    }
    ULONG needed = 0;
    if (!succeeded(NtQueryInformationToken(token.get(), TokenUser, security.user,
                                           sizeof security.user, &needed))) {
        return false;
    }
    const PSID user = reinterpret_cast<TOKEN_USER*>(security.user)->User.Sid;
    auto* dacl = reinterpret_cast<ACL*>(security.dacl);
    if (!succeeded(RtlCreateAcl(dacl, sizeof security.dacl, ACL_REVISION)) ||
        !succeeded(RtlAddAccessAllowedAceEx(dacl, ACL_REVISION,
                                            OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                                            FILE_ALL_ACCESS, user)) ||
        !succeeded(
            RtlCreateSecurityDescriptor(&security.descriptor, SECURITY_DESCRIPTOR_REVISION)) ||
        !succeeded(RtlSetDaclSecurityDescriptor(&security.descriptor, TRUE, dacl, FALSE)) ||
        !succeeded(RtlSetControlSecurityDescriptor(&security.descriptor, SE_DACL_PROTECTED,
                                                   SE_DACL_PROTECTED))) {
        return false;
    }
    security.attributes.nLength = sizeof security.attributes;
    security.attributes.lpSecurityDescriptor = &security.descriptor;
    security.attributes.bInheritHandle = FALSE;
    return true;
}

DirectoryTrust directory_trust(HANDLE directory) {
    UserOnlySecurity own;
    if (!make_user_only_security(own)) {
        return DirectoryTrust::unknown;
    }
    const PSID user = reinterpret_cast<TOKEN_USER*>(own.user)->User.Sid;
    // A self-relative descriptor, which the system fills and the routines read in place; on
    // the heap, as threads with small stacks ask too.
    constexpr SECURITY_INFORMATION wanted = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
    ULONG size = descriptor_room;
    UniqueMalloc<unsigned char> descriptor(static_cast<unsigned char*>(std::malloc(size)));
    NTSTATUS status = no_memory;
    for (int attempt = 0; attempt < 2 && descriptor; ++attempt) {
        ULONG needed = 0;
        status = NtQuerySecurityObject(directory, wanted, descriptor.get(), size, &needed);
        if (status != buffer_too_small || needed <= size) {
            break;
        }
        size = needed;
        descriptor.reset(static_cast<unsigned char*>(std::malloc(size)));
    }
    if (!descriptor || !NT_SUCCESS(status)) {
        return DirectoryTrust::unknown;
    }
    void* const buffer = descriptor.get();
    PSID owner = nullptr;
    ACL* dacl = nullptr;
    BOOLEAN defaulted = FALSE;
    BOOLEAN present = FALSE;
    if (!NT_SUCCESS(RtlGetOwnerSecurityDescriptor(buffer, &owner, &defaulted)) ||
        !NT_SUCCESS(RtlGetDaclSecurityDescriptor(buffer, &present, &dacl, &defaulted))) {
        return DirectoryTrust::unknown;
    }
    if (owner == nullptr || !RtlEqualSid(owner, user)) {
        return DirectoryTrust::foreign_owner;
    }
    if (!present || dacl == nullptr) {
        return DirectoryTrust::open_to_others; // no DACL: everyone has every right
    }
    for (WORD i = 0; i < dacl->AceCount; ++i) {
        void* entry = nullptr;
        if (!NT_SUCCESS(RtlGetAce(dacl, i, &entry))) {
            return DirectoryTrust::unknown;
        }
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        if (header->AceType == ACCESS_DENIED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) {
            continue;
        }
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
            return DirectoryTrust::open_to_others; // a kind of entry not looked into
        }
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
        const PSID sid = const_cast<DWORD*>(&allowed->SidStart);
        // The system and the administrators rule the machine anyway; what Windows gives them
        // in a profile, and what Wine shows of a folder of the user's alone, is theirs.
        const bool machine = RtlEqualSid(sid, &local_system) || RtlEqualSid(sid, &administrators);
        if ((allowed->Mask & changing_rights) != 0 && !RtlEqualSid(sid, user) && !machine) {
            return DirectoryTrust::open_to_others;
        }
    }
    return DirectoryTrust::own;
}
