#pragma once
// Role selection: is this process the child of a parent-role instance of the same executable?

#include "platform/executable_path.h"
#include "platform/launch_error.h"
#include "platform/unique_handle.h"

#include <cstddef>

// The other process's image path is read and canonicalised at the capacity of the own path, so
// that both sides of the comparison are cut and checked alike: a narrower buffer would truncate
// a long image path, the child would not recognise its parent and would launch yet another
// instance, and so on without end.
constexpr std::size_t parent_image_capacity = executable_path_capacity;

// The process id that BRUVIK_ONEFILE_PARENT holds; false when it is absent or not in the exact
// decimal form of a process id (common/decimal_text.h).
bool read_parent_id(unsigned long& parent_id);

// Sets process to the process process_id when it is a live process of this same executable
// file, opened with the access that the comparison needs and more_access besides; empty
// otherwise. An error when either path does not fit its capacity.
LaunchError open_same_executable(unsigned long process_id, DWORD more_access,
                                 UniqueHandle& process);

// Sets child when BRUVIK_ONEFILE_PARENT names a live process of this same executable file.
LaunchError detect_child_role(bool& child);
