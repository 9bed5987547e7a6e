#pragma once
// Names that the launcher could not unpack on Windows, found while packing: a folder made on
// Linux or macOS may hold names that Windows cannot create, and names that Windows takes for one.

#include "tool/payload_record.h"

#include <string>
#include <vector>

// False with a one-line message naming the file when a component of a record's name
//   - holds one of < > : " | ? * or a control character U+0000 to U+001F,
//   - ends in a dot or a blank (Windows drops them, so the file would get another name),
//   - is a device name: CON, PRN, AUX, NUL, COM1 to COM9, LPT1 to LPT9, or COM or LPT with a
//     superscript 1, 2 or 3; in any case, alone or before an extension ("nul.txt", "Com1.log"),
// or when two records differ only in case (upper_case_name): two files would be one, or a file
// and a folder would have one name. Folders whose names differ only in case are let through:
// their files go into one folder. folder only names the folder in the message.
bool check_windows_names(const std::vector<PayloadRecord>& records, const std::string& folder,
                         std::string& error);

// The name with every letter that NTFS compares without case in its upper case: the ASCII
// letters, and those of Latin-1 and Latin Extended-A that have a one-to-one upper case letter in
// these blocks. Other units stay as they are, so names in other scripts compare unit for unit.
std::u16string upper_case_name(const std::u16string& name);
