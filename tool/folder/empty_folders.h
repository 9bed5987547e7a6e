#pragma once
// The folders of an application folder that its payload leaves out. A record carries a file and
// nothing else (common/payload_format.h), and every reader of the format, older launchers
// included, writes each record it reads as a file, so a folder with no file below it has no
// place in a payload: it is named to the user instead of vanishing without a word.

#include "tool/payload/payload_record.h"

#include <string>
#include <vector>

// The folders (paths relative to the application folder, components joined by '\', as
// collect_folder_records gives them) with no record below them, in name order. Only the deepest
// are named: a folder that holds nothing but empty folders goes with them.
std::vector<std::string> left_out_folders(const std::vector<std::string>& folders,
                                          const std::vector<PayloadRecord>& records);

// One line for below the summary that names the left-out folders (the first ten, and how many
// more), ended by a newline; empty when there are none.
std::string left_out_folders_line(const std::vector<std::string>& left_out);
