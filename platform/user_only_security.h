#pragma once
// Security attributes that make a new directory the current user's alone: a protected DACL with
// one entry, full access for the user of the process token, inherited by every file and folder
// created below it. Nothing of the parent folder's access is inherited.

#include <windows.h>

struct UserOnlySecurity {
    SECURITY_ATTRIBUTES attributes;
    SECURITY_DESCRIPTOR descriptor;
    // The token's user (a TOKEN_USER and the SID it points to) and the DACL; the descriptor
    // points into both, so the record must stay where it was filled.
    alignas(TOKEN_USER) unsigned char user[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    alignas(
        DWORD) unsigned char dacl[sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE];
};

// Fills security. False with the system's error code (GetLastError) when a step fails.
bool make_user_only_security(UserOnlySecurity& security);

// Who may change a directory that this process did not make in this run, read from the handle
// it is open on (READ_CONTROL) rather than by its path.
enum class DirectoryTrust {
    own,            // owned by the user of the process token, and no one else may change it
                    // (but the system and the administrators, who may change anything)
    foreign_owner,  // another account owns it
    open_to_others, // the user's, but its DACL lets others write, delete or change access
    unknown,        // its security cannot be read
};
DirectoryTrust directory_trust(HANDLE directory);
