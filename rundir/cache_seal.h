#pragma once
// The seal of a cache directory: what a later start checks before it uses anything of the tree.
//
// A cache directory holds two entries: the application's files below cache_tree_name, as the
// payload unpacked them, and the seal, written last. The seal holds the payload's identity and
// a description of the tree: every folder's entries, sorted by name, each with its kind and a
// file's size, the folders depth first. A check makes the description of the tree as it is now,
// from one listing of each folder through handles opened inside the folders above (never by a
// path, never through a link), and compares it with the seal: a file missing, added or of
// another size, a link or a folder in a file's place, a seal of another payload or none all
// differ.

#include "platform/launch_error.h"

#include <windows.h>

constexpr wchar_t cache_tree_name[] = L"app";
constexpr wchar_t cache_seal_name[] = L"seal";

// Writes the seal into the cache directory that top is open on (FILE_ADD_FILE and
// FILE_TRAVERSE among its rights): the description of its tree, which must hold plain files
// and folders only, under payload_id. Fails when a seal is there already.
LaunchError write_cache_seal(HANDLE top, const wchar_t* payload_id);

// Whether the cache directory that top is open on holds exactly the tree and a seal, and the
// seal names payload_id and describes the tree as it is.
bool cache_seal_matches(HANDLE top, const wchar_t* payload_id);
