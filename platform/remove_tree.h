#pragma once
// Removal of a directory tree by a walk of its own. The walk names every entry in the \\?\ form,
// so that any path the system allows can be removed, and it never follows a link: a link inside
// the tree is removed as a link, or it stays.

// Removes directory and everything in it, as far as it can: an entry that cannot be removed
// stays, with the folders that hold it, and everything else goes. Removes nothing when
// directory is empty, relative, a drive or share root (also one spelt with ".." components), or
// holds "*" or "?". Works in process-wide buffers: one walk at a time in the process.
void remove_directory_tree(const wchar_t* directory);
