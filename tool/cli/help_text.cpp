/*
 * Holds the help of the command line as constant text: the general usage, then usages,
 * descriptions, footers and option texts for the commands. There is no logic here, so layout is
 * part of the data: usages end with a line break, while descriptions and option texts end without
 * one and leave it to the code that prints them. Adjacent literals are joined as they stand, so
 * each needs its own blank or \n at the seam. A const array has internal linkage in C++ unless it
 * was declared extern before, so the include has to come first for other files to reach these
 * texts.
 */
#include "tool/cli/help_text.h"

// The six commands match the functions of commands.h; a new command needs a line here too.
// --version in place of a command asks for the version of the tool, whereas behind build it takes
// the version to write into the executable.
const char usage_text[] =
    "usage: bruvik-onefile COMMAND ...\n"
    "       bruvik-onefile --version\n"
    "\n"
    "Turns an application folder into one Windows executable that unpacks it, runs its main\n"
    "library's run_code and removes the files again.\n"
    "\n"
    "commands:\n"
    "  build APP_DIR -o APP.exe [options]     pack a folder into a launcher executable\n"
    "  build --payload PAYLOAD -o APP.exe     make a launcher executable of a ready payload\n"
    "  pack APP_DIR -o PAYLOAD [options]      write the payload only\n"
    "  list PAYLOAD|APP.exe                   list the files of a payload or an executable\n"
    "  verify PAYLOAD|APP.exe                 check that a payload or an executable is intact\n"
    "  info PAYLOAD|APP.exe                   show what an executable runs and where it unpacks\n"
    "  extract PAYLOAD|APP.exe -o DIR         write the files of a payload or an executable\n"
    "\n"
    "Run 'bruvik-onefile COMMAND --help' for the options of a command, 'bruvik-onefile\n"
    "--version' for the version of this tool.\n";

// The texts of the options that build and pack share.
const char main_text[] = "the main library, relative to APP_DIR (default: main.dll, or\n"
                         "the only .dll directly in APP_DIR)";
// Levels 20 to 22 are the ultra levels of Zstandard, which can take much more memory; the default
// stays just below them.
const char level_text[] = "Zstandard level 1-22 (default 19)";
// The default N differs from machine to machine, so the promise of equal output matters even to
// users who never give this option: a build on 4 cores and one on 16 have to give the same bytes.
const char threads_text[] = "compress on N threads, 1 to 256 (default: one per core); the\n"
                            "output is the same for every N";
// The 4 bytes are counted per frame: four frames save 16 bytes in all. The bare percent sign means
// that this text must not serve as a printf format, where "% o" would be read as an octal
// conversion; print it as an argument.
const char no_checksum_text[] = "leave out each frame's content checksum: saves 4 bytes and about\n"
                                "3 % of the decoding time, but a damaged executable may then\n"
                                "run its application on altered files";
// Frames can be decoded independently, which is what lets several cores share the work: 100 MiB of
// records make three frames of 32 MiB and one of 4 MiB, enough for four cores. A single frame is
// one stream and gives them nothing to share.
const char single_frame_text[] = "one frame without an index, decoded front to back on one\n"
                                 "core (default: an index and frames of 32 MiB, which the\n"
                                 "launcher decodes on several cores)";
// With the example values of target_dir_footer the default gives a folder
// onefile_4660_042000_IQHFT9HQGrI in the temp folder. It keeps the footer's rules for a per-run
// template: the changing variables stand in the last folder name, and "onefile_" is the text of
// its own that the name needs. "Below" means that footer, so help that shows this option has to
// print it as well.
const char target_dir_text[] = "where the executable unpacks to, a template of the variables\n"
                               "below (default: {TEMP}\\onefile_{PID}_{TIME_US}_{RANDOM})";
// Refers by title to the 'Cached start' paragraph of target_dir_footer; rename both together. That
// paragraph's template ends in {PAYLOAD_ID}, so a changed payload gets a folder of its own instead
// of meeting the files of an older one.
const char cache_text[] = "unpack once into a cache below {CACHE_DIR} and run from it\n"
                          "on every later start (see 'Cached start' below)";
const char quiet_text[] = "print errors only: no progress, no summary";
const char progress_text[] =
    "\nOn a terminal, a progress line on standard error shows how far the compression is.";

// The build command's footer: the template variables, then the progress note.
const char target_dir_footer[] =
    "\nTarget templates. --target-dir takes literal text with {NAME} variables (any case);\n"
    "the launcher expands it at every start, in both of its processes. Examples show what a\n"
    "variable gives on a typical machine:\n"
    "  {TEMP}             the user's temp folder      C:\\Users\\ann\\AppData\\Local\\Temp\n"
    "  {HOME}             the user's profile folder   C:\\Users\\ann\n"
    "  {CACHE_DIR}        local application data      C:\\Users\\ann\\AppData\\Local\n"
    "  {PROGRAM}          argv[0] as typed            C:\\Tools\\app.exe\n"
    "  {PROGRAM_BASE}     argv[0] without .exe        C:\\Tools\\app\n"
    "  {PROGRAM_DIR}      argv[0] up to its last \\    C:\\Tools\n"
    "  {COMPANY}          --company                   Example Co\n"
    "  {PRODUCT}          --product                   app\n"
    "  {VERSION}          --version                   1.2.0.0\n"
    "  {FILE_VERSION}     --version                   1.2.0.0\n"
    "  {PRODUCT_VERSION}  --version                   1.2.0.0\n"
    "  {PAYLOAD_ID}       the payload's digest        3f0c9a1e5b7d24c68e01f2a3b4c5d6e7\n"
    "  {PID}              the launcher's process id   4660\n"
    "  {TIME_US}          microsecond of the start    042000\n"
    "  {RANDOM}           11 random characters        IQHFT9HQGrI\n"
    "  {TIME}             start time, 100 ns units    133790000000000000\n"
    "It must begin with {TEMP}, {HOME}, {CACHE_DIR}, {PROGRAM_DIR}, {PROGRAM}, {PROGRAM_BASE},\n"
    "a drive or a share. {PID}, {TIME_US}, {RANDOM} and {TIME} make it per-run and belong in\n"
    "its last folder name, which also needs text of its own: that directory is new for every\n"
    "start and removed at its end, and leftovers of that name form are swept. A template\n"
    "without them is a cache and needs {PAYLOAD_ID} in its last folder name.\n"
    "BRUVIK_ONEFILE_ROOT, set where the executable runs (a full path), takes the place of\n"
    "{TEMP} and {CACHE_DIR}: for machines whose temp folder may not run programs.\n"
    "\nCached start. A cache is unpacked by the first start (into a private sibling, sealed,\n"
    "then renamed into place) and checked and used by later ones, which start the application\n"
    "in their own process and set BRUVIK_ONEFILE_CACHED=1. --cache stands for\n"
    "{CACHE_DIR}\\bruvik-onefile\\{COMPANY}\\{PRODUCT}\\{VERSION}_{PAYLOAD_ID} (no {COMPANY}\\\n"
    "without --company); delete that folder to clear it.\n";

// The --payload form has no APP_DIR and no --run, since a ready payload already holds its files
// and program; --run-args stays, because it can replace the packed arguments.
const char build_usage[] =
    "usage: bruvik-onefile build APP_DIR -o APP.exe [options]\n"
    "       bruvik-onefile build APP_DIR --run PROGRAM.exe [--run-args TEXT] -o APP.exe [options]\n"
    "       bruvik-onefile build --payload PAYLOAD [--run-args TEXT] -o APP.exe [options]\n";

// Escapes make the source differ from what the user sees: the path example prints as
// "{RUN_DIR}\app\main.js" with its quotes, and the last example of a literal name as "{"NAME}.
// That line is split over two literals, the first ending in a blank instead of \n. Names such as
// %TEMP% hold percent signs, so this text too must be printed as an argument and not as a format.
const char build_description[] =
    "Packs every file of APP_DIR (the main library first) into a Zstandard payload and writes\n"
    "APP.exe: a copy of the SDK's prebuilt launcher with the payload, the manifest, icon and\n"
    "version information, and the build-time strings added as sections. With --payload,\n"
    "embeds PAYLOAD byte for byte instead, once it has checked that PAYLOAD decodes to a\n"
    "complete list of files. No compiler or linker is needed.\n"
    "\n"
    "With --run, APP_DIR holds an ordinary program instead of a main library: the SDK's runner\n"
    "library goes first and starts PROGRAM.exe from the run directory with the --run-args text\n"
    "and then the executable's own arguments, with its standard handles and current directory,\n"
    "and passes on its exit code. The executable is a console program when PROGRAM.exe is one,\n"
    "else a GUI program, unless --console or --gui says otherwise. In the --run-args text\n"
    "{RUN_DIR} stands for the run directory and must stand inside double quotes\n"
    "(\"{RUN_DIR}\\app\\main.js\"), since the directory's path may hold blanks; a path after\n"
    "{RUN_DIR}\\ must name a file or folder of the payload. Any other {NAME} of capitals,\n"
    "digits and _ is refused as a misspelt variable; every other brace passes as it is\n"
    "({ ... }, {0}, {name}), and a literal {NAME} is written with a part of it quoted, "
    "\"{\"NAME}.\n"
    "With --payload, --run-args replaces the arguments of a payload packed with --run, without\n"
    "packing again.\n"
    "\n"
    "The summary says what was made: the files, the runner's files apart, and where the\n"
    "executable unpacks, per-run or cached, with %TEMP%, %USERPROFILE% and %LOCALAPPDATA% for\n"
    "the user's folders. An -o name without .exe gets a warning: Windows starts only .exe files\n"
    "by name.\n"
    "\n"
    "Symbolic links in APP_DIR are followed, links to folders as well as links to files; a link\n"
    "back to a folder that holds it is refused. APP.exe may lie inside APP_DIR: it is not packed.\n"
    "An existing APP.exe is replaced only by a complete new one. The tool's own temporary\n"
    "files (.bruvik-onefile-PID-RANDOM.tmp, of this build, of another one running, or left by\n"
    "a build that was killed) are not packed; a left one gets a warning. Names that Windows\n"
    "cannot create, and names that differ only in case, are refused.";

// The paragraph on links, temporary files and refused names repeats the one in build_description,
// with PAYLOAD for APP.exe. A change to these rules has to be made in both.
const char pack_description[] =
    "Writes the payload of APP_DIR: the magic ZEQ, then the Zstandard-compressed records of\n"
    "every file, the main library first. With --run, the payload of a folder whose program is an\n"
    "ordinary executable, as build --run packs it: 'build --payload PAYLOAD' makes it an\n"
    "executable, and its --run-args there replace the ones packed.\n"
    "\n"
    "Symbolic links in APP_DIR are followed, links to folders as well as links to files; a link\n"
    "back to a folder that holds it is refused. PAYLOAD may lie inside APP_DIR: it is not packed.\n"
    "An existing PAYLOAD is replaced only by a complete new one. The tool's own temporary\n"
    "files (.bruvik-onefile-PID-RANDOM.tmp, of this build, of another one running, or left by\n"
    "a build that was killed) are not packed; a left one gets a warning. Names that Windows\n"
    "cannot create, and names that differ only in case, are refused.";

// Because the listing stops at the damage, lines may already have been printed by then; a script
// has to look at the exit code before it relies on them. The runner's count of two is also written
// out in the info and extract descriptions.
const char list_description[] =
    "Lists the records of a payload, or of the payload built into a launcher executable: each\n"
    "file's size in bytes and its name, in payload order, then the totals (of a payload packed\n"
    "with --run, the application's files, and the runner's two apart). Everything is\n"
    "decoded, and every frame's checksum checked, as the launcher does: on damage the listing\n"
    "stops, says which file the damage falls into and exits with 1.";

// Exit code 0 alone does not say that the content is unaltered: for a payload without checksums it
// means that the data decodes, and the printed line tells the two cases apart. Exit code 2 belongs
// to the launcher, not to this command.
const char verify_description[] =
    "Decodes a payload, or the payload built into a launcher executable, as the launcher does,\n"
    "and writes nothing but a one-line verdict. Exit code 0: it decodes, and the line says\n"
    "whether every frame carries a checksum that matches (a payload packed with --no-checksum\n"
    "or by another writer may carry none, and its damage can go unnoticed). Exit code 1: it is\n"
    "damaged or cannot be read; the line, on standard error, says which file the damage falls\n"
    "into. A launcher that fails to decode its payload ends with exit code 2 before the\n"
    "application starts.";

// Arguments can come from two places, and those in the executable win over those in the payload,
// so info on the payload file and on an executable made of it may show different ones.
const char info_description[] =
    "Shows what a launcher executable carries: its subsystem, where it unpacks (per-run or\n"
    "cached, the directory as on a typical machine, and its target template), the main library\n"
    "or the --run program with the arguments it gets (those that build --payload --run-args put\n"
    "into the executable, in place of the packed ones), the payload's identity ({PAYLOAD_ID}),\n"
    "its files (the runner's two apart), its form, and the version information. Of a payload\n"
    "file, what the payload says. The payload is decoded and checked as by verify; on damage\n"
    "info exits with 1.";

// The order is that of extract_command, which reads all records before it calls extract_payload.
// The temporary folder lies beside DIR so that the rename stays on one volume, where it moves no
// file data.
const char extract_description[] =
    "Writes the files of a payload, or of the payload built into a launcher executable, into\n"
    "the new folder DIR, as the launcher unpacks them (with --run, the runner's two files too).\n"
    "The payload is checked whole first, as by verify, names by the launcher's rule: nothing is\n"
    "written outside DIR. The files go into a temporary folder beside DIR\n"
    "(.bruvik-onefile-PID-RANDOM.tmp), which is renamed to DIR once all are written, and\n"
    "removed on any failure: DIR appears complete or not at all. A DIR that exists is refused.";

// The texts of the options of one command.
const char run_text[] = "the program to run, relative to APP_DIR, instead of a main\n"
                        "library: a 64-bit Windows program";
// With --run-args "--port 80" and an executable started with x, the program gets --port 80 x. The
// double quotes matter once the run directory holds a blank: unquoted, C:\My Apps\run would arrive
// as the two arguments C:\My and Apps\run.
const char run_args_text[] = "command-line text that PROGRAM.exe gets before the executable's\n"
                             "own arguments, as it is: quote inside it as the program expects;\n"
                             "{RUN_DIR} stands for the run directory, in double quotes";
// {RUN_DIR} is named here because the footer's table lacks it; check_environment accepts it beside
// the template variables. Its message for an unknown name sends the user to the build help, so the
// table has to stay there. As the payload is unchanged, its digest {PAYLOAD_ID} is too.
const char environment_text[] =
    "a variable for the application and its --run program (any number\n"
    "of them); VALUE may hold {RUN_DIR}, the folder of the application's\n"
    "files, and the variables of the target templates below. With\n"
    "--payload it goes into the executable, the payload unchanged";
// Each command with -o has its own text, since the rules differ: build and pack replace an
// existing file, extract refuses an existing folder.
const char build_output_text[] = "the executable to write (required)";
const char payload_text[] = "embed this payload instead of packing a folder";
const char company_text[] = "company name (default: empty)";
// Defaults build on each other: -o app.exe gives the product app, which is then the file
// description as well. The product is also part of the --cache path, so another output name moves
// the cache unless --product is given.
const char product_text[] = "product name (default: the name of APP.exe without .exe)";
// The range is that of 16 bits, the size Windows gives each of the four parts. The one option
// feeds {VERSION}, {FILE_VERSION} and {PRODUCT_VERSION} alike.
const char version_text[] = "file and product version, four numbers 0-65535 (default 1.0.0.0)";
const char description_text[] = "file description (default: the product name)";
const char icon_text[] = "the executable's icon (default: the bruvik icon)";
// The default has two cases: GUI without --run, and the kind of PROGRAM.exe with it. --console or
// --gui overrides either.
const char console_text[] = "a console program: started from a terminal, the application\n"
                            "writes to it and Ctrl+C reaches it (default: a GUI program,\n"
                            "which opens no console window of its own; with --run, what\n"
                            "PROGRAM.exe is)";
const char gui_text[] = "a GUI program, even when the --run program is a console one";
// The places are tried in the order given, so the option wins over the environment variable, and
// that over the paths beside the program and in the source tree.
const char build_sdk_text[] = "the launcher SDK (default: $BRUVIK_ONEFILE_SDK, else\n"
                              "../share/bruvik-onefile next to this program, else the\n"
                              "source tree's build/windows/sdk)";
const char pack_output_text[] = "the payload file to write (required)";
const char extract_output_text[] = "the folder to make (required; must not exist)";
// Pack needs the SDK for the runner library alone, thus with --run. The search order is spelled
// out in build_sdk_text.
const char pack_sdk_text[] = "the launcher SDK, whose runner library --run packs (default:\n"
                             "as for build)";
const char help_text[] = "show this help";

// There is no --payload form here, as a payload is what pack makes.
const char pack_usage[] =
    "usage: bruvik-onefile pack APP_DIR -o PAYLOAD [options]\n"
    "       bruvik-onefile pack APP_DIR --run PROGRAM.exe [--run-args TEXT] -o PAYLOAD [options]\n";
const char list_usage[] = "usage: bruvik-onefile list PAYLOAD|APP.exe\n";
const char verify_usage[] = "usage: bruvik-onefile verify PAYLOAD|APP.exe\n";
const char info_usage[] = "usage: bruvik-onefile info PAYLOAD|APP.exe\n";
// Unlike list, verify and info, which take one path and print, extract writes files; -o stands
// without brackets because it is required.
const char extract_usage[] = "usage: bruvik-onefile extract PAYLOAD|APP.exe -o DIR\n";
