#pragma once
// The names of the tool's own temporaries (tool/cli/output_file.h), which a folder being packed
// may hold when the output goes into it: ".bruvik-onefile-PID-RANDOM.tmp", PID the process id of
// the build that made it, RANDOM 16 hexadecimal digits. The folder scan knows them by that name
// and never packs them; the process id tells one of a build still running (this one, or another
// into the same folder) from one that a killed build left behind.

#include <cstdint>
#include <string>

// The file name of a temporary of this process, random its 64 random bits.
std::string temporary_file_name(std::uint64_t random);

enum class TemporaryKind {
    none,     // a user's file
    running,  // a temporary of a build that still runs
    leftover, // a temporary of a build that has ended; an earlier tool's form counts as one
};

TemporaryKind temporary_kind(const std::string& file_name);
