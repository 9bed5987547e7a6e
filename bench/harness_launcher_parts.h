#pragma once
// The harness's in-process parts that run the launcher's own code: writing the tree with its
// directory creation, its unpacking of either payload, the child's steps before the main
// library, and its removal of a run directory. They alone reach into the launcher's state.

#include "bench/harness_plain_parts.h"

#include <string>

namespace harness {

// The corpus written from memory: one CreateFileW per file with the launcher's flags, one
// WriteFile per 32 KiB, directories by the launcher's create_parent_directories.
void write_tree(const Corpus& corpus, const std::wstring& target);

// The launcher's end-of-run deletion, child already gone.
void remove_tree(const std::wstring& target);

// The parent's step of unpacking the single-frame payload, exactly as the launcher runs it.
void launcher_unpack(const std::wstring& target);

// The launcher's detect_child_role, answering for this process.
bool launcher_detects_child();

// The child's reading of the first record's name.
void launcher_child_first_record(const std::wstring& target);

// The launcher's reader asked in the unpacker's pattern (names 2 bytes at a time, sizes 8,
// contents in 32 KiB pieces), nothing written: the reader's share of an unpacking.
void launcher_read_only();

// One sample of the indexed payload's parts, in a process of its own: the unpack into target,
// the child's first name, the removal. Writes the three times in ms to report.
int indexed_unpack_sample(const std::wstring& target, const std::wstring& report);

} // namespace harness
