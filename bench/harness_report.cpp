/*
 * Turns the collected series, memory peaks and sizes into Markdown tables on standard output. It
 * first prints the single-frame payload's parts and ratios, then an accounting of where an
 * end-to-end run spends its time, then peak memory, and last the indexed payload against that
 * baseline. Nearly everything is computed from medians at print time, with separate lines for the
 * fastest runs. Nothing is measured here except the sizes of the two packed executables, which are
 * read from disk, so both files must still exist when the report is printed.
 */
#include "bench/harness_report.h"

#include <cstdio>

namespace harness {

namespace {

// Formats one series as a five-column row, so the table header printed before it must have the
// same columns. The series must hold a sample.
void print_row(const char* number, const Series& series) {
    std::printf("| %s | %s | %.1f | %.1f | %.1f |\n", number, series.label, series.median(),
                series.min(), series.max());
}

} // namespace

double mib(std::uint64_t bytes) {
    return static_cast<double>(bytes) / (1024.0 * 1024.0);
}

// Adds up file contents only. The record stream is longer, since it also carries the names, the
// size fields and the end mark.
std::uint64_t tree_bytes(const Corpus& corpus) {
    std::uint64_t bytes = 0;
    for (const Record& record : corpus.records) {
        bytes += record.size;
    }
    return bytes;
}

// The corpus needs at least one record, and each printed series at least one sample. The medians
// that serve as divisors must not be zero.
void print_report(const Results& r, const Corpus& corpus) {
    const std::uint64_t bytes = tree_bytes(corpus);
    // The four parts of a single-frame run, each measured on its own: decode, write, child start
    // and removal. This sum is the yardstick for (1) below.
    const double parts =
        r.decode.median() + r.write.median() + r.child_start.median() + r.removal.median();

    std::printf("Packed executable: %ls (%ls)\n\n", r.label.c_str(), r.packed.c_str());
    std::printf("Corpus: %zu files, %.1f MiB (%llu bytes); main library %ls, %.1f MiB.\n",
                corpus.records.size(), mib(bytes), static_cast<unsigned long long>(bytes),
                corpus.records.front().name.c_str(), mib(corpus.records.front().size));
    // The two figures are the same relation both ways round: a payload of 25 MiB for a stream of
    // 100 MiB prints 25.0 % and 4.00 : 1.
    std::printf(
        "Payload: %.1f MiB (%llu bytes), %.1f %% of the record stream (%.2f : 1).\n\n",
        mib(bench_payload_size), static_cast<unsigned long long>(bench_payload_size),
        100.0 * static_cast<double>(bench_payload_size) / static_cast<double>(corpus.stream.size()),
        static_cast<double>(corpus.stream.size()) / static_cast<double>(bench_payload_size));
    // Process starts are repeated within each round, so 10 runs with 3 repeats give 30 samples for
    // those series.
    std::printf("Under Wine, %d counted runs each (after one warm-up round; process starts (4), "
                "(4m), (4s), (4d), (a), (a2): %d each), in ms:\n\n",
                r.runs, r.runs * process_start_repeats);
    std::printf("| # | measurement | median | min | max |\n|---|---|---:|---:|---:|\n");
    print_row("1", r.end_to_end);
    print_row("2", r.decode);
    print_row("3", r.write);
    print_row("4", r.child_start);
    print_row("5", r.removal);
    // Only the medians are added up, so the minimum and maximum columns stay empty.
    std::printf("| | sum of 2 to 5 | %.1f | | |\n", parts);
    print_row("6", r.zlib);
    std::printf("\n| ratio | value |\n|---|---:|\n");
    // Above 1 the run takes longer than its parts together: 390 ms against parts of 300 ms prints
    // 1.300.
    std::printf("| (1) / ((2)+(3)+(4)+(5)) | %.3f |\n", r.end_to_end.median() / parts);
    std::printf("| (1) / (6) | %.3f |\n", r.end_to_end.median() / r.zlib.median());
    // The zlib extractor only inflates and writes, so the child start and the removal are added to
    // compare it with a full launcher run. Here a value above 1 means the packed executable is
    // faster.
    std::printf("| ((6)+(4)+(5)) / (1): a zlib launcher that also starts the app and cleans up |"
                " %.2f |\n",
                (r.zlib.median() + r.child_start.median() + r.removal.median()) /
                    r.end_to_end.median());
    // The leftover count comes from the results, but the retry count is read now and covers each
    // start made in this process so far.
    std::printf("\nRun directories left behind by the packed executables: %d. Process starts "
                "that Wine failed and that were made again (not timed): %ld.\n",
                r.leftovers, retried_process_starts());

    std::printf("\nWhat a run holds besides the parts (ms, medians):\n\n");
    std::printf("| # | measurement | median | min | max |\n|---|---|---:|---:|---:|\n");
    // The condition also lets own_end_to_end stay without samples when the packed executable is
    // the tree's own, since median needs at least one.
    if (!r.packed_is_own) {
        print_row("1a", r.own_end_to_end);
    }
    print_row("1b", r.aligned_end_to_end);
    print_row("1c", r.bare_end_to_end);
    print_row("4m", r.manifest_start);
    print_row("4s", r.shell_import_start);
    print_row("4d", r.shell_delete_start);
    print_row("a", r.large_start);
    print_row("a2", r.large_aligned_start);
    print_row("b", r.unpack);
    print_row("c", r.role);
    print_row("d", r.first_record);
    print_row("e", r.library_load);
    print_row("f", r.reader_only);
    print_row("g", r.removal_walk);

    // A run of the packed executable, piece by piece: the parent's start, its unpacking, the
    // child's start and its steps up to run_code, the deletion.
    const double pieces = 2 * r.large_start.median() + r.unpack.median() + r.role.median() +
                          r.first_record.median() + r.library_load.median() + r.removal.median();
    std::printf("\nAccounting for (1), ms (medians):\n\n| item | ms |\n|---|---:|\n");
    std::printf("| (1) measured | %.1f |\n", r.end_to_end.median());
    // (a) counts twice because a run starts two processes from the large image, the parent and the
    // child.
    std::printf("| 2 x (a) + (b) + (c) + (d) + (e) + (5): the run piece by piece | %.1f |\n",
                pieces);
    // The four lines after this one add up to the piece-by-piece sum minus the parts, not to this
    // figure; what remains is time in (1) that no piece covers. With (a) 20, (b) 300, (c) 1, (d)
    // 5, (e) 4, (2) 200, (3) 80, (4) 12 and (5) 40, the pieces make 390 and the parts 332. The
    // lines then print 20, 8, 20 and 10, together 58.
    std::printf("| (1) - sum of parts | %.1f |\n", r.end_to_end.median() - parts);
    std::printf("| of it: the parent's own process start, (a) | %.1f |\n", r.large_start.median());
    std::printf(
        "| of it: a large image instead of a trivial one for the child, (a) - (4) | %.1f |\n",
        r.large_start.median() - r.child_start.median());
    // Negative when unpacking in one pass is faster than the separately timed decode and write
    // together.
    std::printf("| of it: unpacking in one pass against decode and write apart, (b) - (2) - (3) |"
                " %.1f |\n",
                r.unpack.median() - r.decode.median() - r.write.median());
    std::printf("| of it: the child's role test, first name and library load, (c) + (d) + (e) |"
                " %.1f |\n",
                r.role.median() + r.first_record.median() + r.library_load.median());
    // Each minimum is taken from its own series, so the fastest parts may come from different
    // rounds and their sum need not match any single run.
    std::printf("\nOn the fastest runs instead of the medians: (1) / sum of parts = %.3f, "
                "(1) / (6) = %.3f.\n",
                r.end_to_end.min() /
                    (r.decode.min() + r.write.min() + r.child_start.min() + r.removal.min()),
                r.end_to_end.min() / r.zlib.min());

    std::printf("\nPeak memory (MiB; Wine's counters: working set = resident peak, private = "
                "PeakPagefileUsage):\n\n");
    std::printf("| process | peak working set | peak private bytes |\n|---|---:|---:|\n");
    auto memory_row = [](const char* name, const MemoryPeaks& peaks) {
        // Peaks that were never read would otherwise print as 0.0 and look like a measurement.
        if (peaks.read) {
            std::printf("| %s | %.1f | %.1f |\n", name, mib(peaks.working_set),
                        mib(peaks.private_bytes));
        } else {
            std::printf("| %s | not readable | not readable |\n", name);
        }
    };
    memory_row("packed executable, parent (read by the harness)", r.packed_parent);
    memory_row("packed executable, child (read in run_code)", r.packed_child);
    memory_row("indexed payload (1i), parent (read by the harness)", r.indexed_parent);
    memory_row("indexed payload (1i), child (read in run_code)", r.indexed_child);
    memory_row("aligned launcher (1b), parent", r.aligned_parent);
    memory_row("aligned launcher (1b), child", r.aligned_child);
    memory_row("zlib extractor", r.zlib_extractor);
    memory_row("trivial executable", r.trivial);
    // This is the decoder context alone, a share of a process's private bytes and not a further
    // amount on top of the table.
    std::printf("\nThe decoder's own memory after decoding (ZSTD_sizeof_DCtx): %.1f MiB.\n",
                mib(r.decoder_bytes));

    // The indexed payload against the single-frame baseline above, from the same rounds.
    const double indexed_parts =
        r.indexed_unpack.median() + r.child_start.median() + r.indexed_removal.median();
    // file_size ends the harness if the file is gone, which would cut the report off after the
    // tables above.
    const std::uint64_t packed_bytes = file_size(r.packed);
    const std::uint64_t indexed_bytes = file_size(r.indexed);
    std::printf("\nThe indexed payload (the build tool's default form; the same writer at the same "
                "level), timed in the same rounds: payload %.1f MiB (%llu bytes), packed "
                "executable %ls, %.1f MiB.\n\n",
                mib(bench_indexed_payload_size),
                static_cast<unsigned long long>(bench_indexed_payload_size), r.indexed.c_str(),
                mib(indexed_bytes));
    std::printf("| # | measurement | median | min | max |\n|---|---|---:|---:|---:|\n");
    print_row("1i", r.indexed_end_to_end);
    print_row("bi", r.indexed_unpack);
    // The same series as row 4 in the first table, repeated because it is one of the three parts
    // summed below. Unpacking is a single part here, where the single-frame form has decode and
    // write.
    print_row("4", r.child_start);
    print_row("5i", r.indexed_removal);
    std::printf("| | sum of bi, 4 and 5i | %.1f | | |\n", indexed_parts);
    print_row("di", r.indexed_first_file);
    std::printf("\n| figure | value | target |\n|---|---:|---:|\n");
    // The targets are printed text; nothing compares the value with them or changes the exit code.
    // 1200 ms against 3000 ms prints 0.400, which just meets this one.
    std::printf("| (1i) / (1): end to end, indexed against single-frame | %.3f | at most 0.40 |\n",
                r.indexed_end_to_end.median() / r.end_to_end.median());
    std::printf("| (1i) / ((bi)+(4)+(5i)): end to end against its parts | %.3f | at most 1.10 |\n",
                r.indexed_end_to_end.median() / indexed_parts);
    // Compares the payloads linked into the harness, while the next row compares whole executables
    // by their size on disk, launcher included.
    std::printf("| payload bytes, indexed / single-frame | %.3f | at most 1.05 |\n",
                static_cast<double>(bench_indexed_payload_size) /
                    static_cast<double>(bench_payload_size));
    std::printf("| packed executable bytes, indexed / single-frame | %.3f | |\n",
                static_cast<double>(indexed_bytes) / static_cast<double>(packed_bytes));
    // Without a reading the row is left out, unlike in the memory table, which says so.
    if (r.indexed_parent.read) {
        std::printf("| parent's peak private bytes, indexed (MiB) | %.1f | at most 64 |\n",
                    mib(r.indexed_parent.private_bytes));
    }
    // Both children must have been read, or the difference would compare a real peak with zero. It
    // is negative when the indexed child needs less: 40.0 MiB against 168.0 MiB prints -128.0.
    if (r.indexed_child.read && r.packed_child.read) {
        std::printf("| child's peak private bytes, indexed - single-frame (MiB) | %.1f | below 0: "
                    "no decoder |\n",
                    mib(r.indexed_child.private_bytes) - mib(r.packed_child.private_bytes));
    }
    std::printf("| (1i) / (6): against the zlib extractor | %.3f | |\n",
                r.indexed_end_to_end.median() / r.zlib.median());
    // As for (1): the parent's own start and the child's steps up to run_code are outside the
    // parts; (a) is a start of the single-frame payload's image size.
    std::printf("\n(1i) piece by piece, 2 x (a) + (bi) + (c) + (di) + (e) + (5i): %.1f ms, against "
                "(1i) measured %.1f ms.\n",
                2 * r.large_start.median() + r.indexed_unpack.median() + r.role.median() +
                    r.indexed_first_file.median() + r.library_load.median() +
                    r.indexed_removal.median(),
                r.indexed_end_to_end.median());
    // Again minima of separate series, so the ratios compare best cases and not one particular
    // round.
    std::printf("\nOn the fastest runs instead of the medians: (1i) / (1) = %.3f, (1i) / sum of "
                "its parts = %.3f.\n",
                r.indexed_end_to_end.min() / r.end_to_end.min(),
                r.indexed_end_to_end.min() /
                    (r.indexed_unpack.min() + r.child_start.min() + r.indexed_removal.min()));
}

} // namespace harness
