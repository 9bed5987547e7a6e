#pragma once
// The path forms of a removal that starts from a path (remove_directory_tree): the folder that
// holds the directory, in the \\?\ form that the system takes literally, and the directory's
// name inside it, by which the walk opens its top.

#include "platform/remove_tree.h"

#include <windows.h>

// Writes the \\?\ form of the full path of the folder that holds directory into folder_path (a
// drive's or share's root keeps its backslash: \\?\C:\ and \\?\UNC\server\share\) and the
// directory's name into leaf. False, for the walk not to start, when directory is empty, does
// not name its root (platform/path.h), holds "*" or "?", is a root itself (also one spelt with
// ".." components), does not fit, or has a name of MAX_PATH units or more.
bool removal_start(const wchar_t* directory, wchar_t (&folder_path)[long_path_capacity],
                   wchar_t (&leaf)[MAX_PATH]);
