#pragma once
// The order in which the indexed form packs records.

#include "tool/payload/payload_record.h"

#include <vector>

// The main library first, then the others by extension and file name, their paths apart: files
// of one kind, and of one name in several folders, come together, within the window of one
// frame. The frames start without history, so records compress as well as they are alike to
// their neighbours; in path order the like ones lie folders apart.
std::vector<PayloadRecord> in_compression_order(const std::vector<PayloadRecord>& records);
