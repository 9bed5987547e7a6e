#pragma once
// The harness's report: every series and figure of a run, and their Markdown tables.

#include "bench/harness_measure.h"
#include "bench/harness_plain_parts.h"

#include <cstddef>
#include <cstdint>
#include <string>

namespace harness {

struct Results {
    std::wstring packed;
    std::wstring label;
    std::wstring indexed;
    // The packed executable is the launcher linked in this tree, so (1a) would repeat (1).
    bool packed_is_own = false;
    int runs = 0;

    Series end_to_end{"packed executable, end to end"};
    Series decode{"decode only (libzstd, 128 KiB window, output discarded)"};
    Series write{"write only (32 KiB WriteFile calls, launcher's directory creation)"};
    Series child_start{"child start (CreateProcessW to exit, trivial executable)"};
    Series removal{"removal (launcher's cleanup_run, its own walk)"};
    Series zlib{"zlib extractor (per-file deflate -9; inflate and write)"};
    Series own_end_to_end{"launcher linked in this tree (bruvik_add_launcher), end to end"};
    Series aligned_end_to_end{"the same linked with --file-alignment=4096, end to end"};
    Series bare_end_to_end{"the same without resources (no manifest), end to end"};
    Series manifest_start{"child start of the trivial executable with the launcher's manifest"};
    Series shell_import_start{"child start of a trivial executable that imports shell32"};
    Series shell_delete_start{"the same deleting an empty directory with SHFileOperationW"};
    Series large_start{"start of a trivial executable carrying the payload"};
    Series large_aligned_start{"the same linked with --file-alignment=4096"};
    Series unpack{"launcher's own unpack (open, unpack_records, close) in-process"};
    Series role{"detect_child_role, child side (own image cached)"};
    Series first_record{"child's open_payload_reader + first record name"};
    Series library_load{"LoadLibraryExW of main.dll + GetProcAddress"};
    Series reader_only{"launcher's reader in the unpacker's request pattern, nothing written"};
    Series removal_walk{"removal by DeleteFileW/RemoveDirectoryW walk (no shell)"};
    Series indexed_end_to_end{"indexed payload, packed executable, end to end"};
    Series indexed_unpack{"launcher's parallel unpack, timed in a process of its own "
                          "(open_payload_index, unpack_indexed_payload: decode and write)"};
    Series indexed_removal{"removal of that tree (launcher's cleanup_run, its own walk)"};
    Series indexed_first_file{"child's locate_first_file from the index (no decoder)"};

    // Run directories that the packed executables left in the temporary folder.
    int leftovers = 0;

    // From one more run of each with the counters watched.
    MemoryPeaks packed_parent;
    MemoryPeaks packed_child;
    MemoryPeaks indexed_parent;
    MemoryPeaks indexed_child;
    MemoryPeaks aligned_parent;
    MemoryPeaks aligned_child;
    MemoryPeaks zlib_extractor;
    MemoryPeaks trivial;
    std::size_t decoder_bytes = 0;
};

double mib(std::uint64_t bytes);

std::uint64_t tree_bytes(const Corpus& corpus);

// Prints the tables on standard output.
void print_report(const Results& results, const Corpus& corpus);

} // namespace harness
