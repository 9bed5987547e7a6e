#pragma once
// The seal of a cache directory: what a later start checks before it uses anything of the tree,
// beside the tree itself, which is checked against the payload's own index
// (rundir/cache_tree_check.h).
//
// A cache directory holds two entries: the application's files below cache_tree_name, as the
// payload unpacked them, and the seal, written last. The seal says only what the executable
// cannot know by itself: that the unpacking below it was complete, and for which payload. It
// is a fixed text, compared whole.

#include "platform/launch_error.h"

#include <windows.h>

constexpr wchar_t cache_tree_name[] = L"app";
constexpr wchar_t cache_seal_name[] = L"seal";

// Writes the seal for payload_id into the cache directory that top is open on (FILE_ADD_FILE
// among its rights), once the tree below it is complete. Fails when a seal is there already.
LaunchError write_cache_seal(HANDLE top, const wchar_t* payload_id);

// Whether the cache directory that top is open on holds the tree and the seal and nothing
// else, and the seal is the one written for payload_id.
bool cache_seal_matches(HANDLE top, const wchar_t* payload_id);
