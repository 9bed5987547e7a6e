#pragma once
// The record names that the launcher refuses (common/payload_names.h), in words: found while
// packing (a folder made on Linux or macOS may hold names that Windows cannot create, or takes
// for one) and in payloads that `verify` and `build --payload` read.

#include "tool/payload/payload_record.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Why the launcher refuses name, for a message; empty when it takes it.
std::string payload_name_fault(std::u16string_view name);

// Two of names that would name one file (one the same as the other, or as a folder on its way):
// what they are, for a message about names[named]; empty when there are none.
std::string payload_name_clash(const std::vector<std::u16string>& names, std::size_t& named);

// The name shown in single quotes, each control character as <0xNN>, so that a message stays one
// line.
std::string quoted_name(std::u16string_view name);

// False with a one-line message naming the file when a record's name is refused by the launcher
// or two names would name one file. folder only names the folder in the message.
bool check_windows_names(const std::vector<PayloadRecord>& records, const std::string& folder,
                         std::string& error);
