#pragma once
// What a handle is open on, asked of the handle alone: its attributes, and whether two handles
// are open on the same file. Neither asks for the volume's own information, which under Wine
// is a request to the mount manager's process: GetFileInformationByHandle's serial number.

#include <windows.h>

// The attributes of what entry is open on (FILE_ATTRIBUTE_REPARSE_POINT among them for a
// link opened as itself); INVALID_FILE_ATTRIBUTES when they cannot be read.
DWORD attributes_of(HANDLE entry);

// Whether entry is open on a directory that is no link (is_plain_directory of platform/path.h).
bool opens_plain_directory(HANDLE entry);

// Whether the two handles are open on one file or directory of one volume. False when either
// cannot tell.
bool same_file(HANDLE first, HANDLE second);
