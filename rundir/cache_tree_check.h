#pragma once
// The check of a cache directory's tree against the payload's own index, which the executable
// carries and nobody can rewrite without changing the executable: every record's file with its
// size, the folders that the records' names imply, and nothing else. Each folder is listed once
// through a handle opened by its one name inside the folder above (never by a path, never
// through a link), with the class of listing that gives every entry's attributes and size, so
// that no entry is opened; a caller may share the folders among a few threads.
// Contents are not compared: a file of the same size changed by a program of the same user
// passes.

#include "common/payload_index.h"

#include <windows.h>

// The threads that list the folders of one tree, the caller's included, and the most that a
// caller may ask for. Under Wine a process lists one folder at a time whatever its threads do:
// a second thread paid, by opening the next folders while one is listed, and more did not (the
// check's rows of bench/cache_start.cpp, with 1 to 4 threads in its --check-only mode).
constexpr unsigned cache_check_threads = 2;
constexpr unsigned cache_check_max_threads = 4;
// A tree with fewer folders than this is listed on the caller's thread alone: a thread's start
// would cost more than it saves.
constexpr std::uint32_t folders_before_check_helpers = 16;

// Whether the folder that tree is open on (FILE_LIST_DIRECTORY and FILE_TRAVERSE among its
// rights) holds exactly what index describes, by the file system's comparison of names: no
// entry missing, none added, none of another kind or size, and no link anywhere.
// threads bounds the threads that list (the caller's included), at most cache_check_max_threads.
bool cache_tree_matches(HANDLE tree, const PayloadIndex& index,
                        unsigned threads = cache_check_threads);
