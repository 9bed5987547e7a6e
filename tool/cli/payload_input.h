#pragma once
// The PAYLOAD|APP.exe that list, verify, info and extract read.

#include <string>
#include <string_view>

// Reads the file at path and finds its payload: the file itself, or the one in a launcher
// executable (data then holds the whole image). False after the refusal has been printed.
bool load_payload(const std::string& path, std::string& data, std::string_view& payload);
