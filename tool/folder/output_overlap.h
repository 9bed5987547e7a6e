#pragma once
// Keeps the output of a command from being one of its inputs.

#include "tool/payload/payload_record.h"

#include <filesystem>
#include <string>
#include <vector>

// What a command writes: pack a payload, build an executable that carries one.
enum class OutputKind { payload, executable };

// True when path and other name the same existing file, however they are spelt or linked.
bool same_file(const std::filesystem::path& path, const std::filesystem::path& other);

// True when the file at path is one that the tool writes as kind, and `list` reads it whole.
bool is_tool_output(const std::filesystem::path& path, OutputKind kind);

// A record of folder that is the output's file is the tool's own earlier output, left out of
// records to be replaced, when it is a complete output of this kind; any other file of the
// folder, the main library above all, is refused with a one-line message in error.
bool leave_out_output(const std::filesystem::path& folder, const std::filesystem::path& output,
                      OutputKind kind, std::vector<PayloadRecord>& records, std::string& error);
