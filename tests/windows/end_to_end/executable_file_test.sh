#!/usr/bin/env bash
# Checks of a launcher executable as a file, run natively:
#   - it imports system DLLs only, and not shell32, which it loads where it needs it;
#   - its sections are aligned to pages in the file;
#   - nothing follows its last section, and the build tool lists and verifies its payload (and
#     lists the one in a launcher linked by bruvik_add_launcher);
#   - the SDK's prebuilt launchers have room in their headers for the sections that the tool
#     adds, no data after their last section, and their subsystems;
#   - signed with a throwaway self-signed certificate it verifies, and still runs;
#   - built into its own folder, twice, it does not carry itself, and the folder's files stay as
#     they were.
#   executable_file_test.sh APP.exe BRUVIK_ONEFILE_TOOL WINE_RUN SDK_DIR CMAKE_APP.exe
set -euo pipefail
exe=$1 tool=$2 wine_run=$3 sdk=$4 cmake_exe=$5
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# Imports: only DLLs that every Windows has.
system_dlls='^(kernel32|msvcrt|shell32|user32|advapi32|ntdll|psapi|ole32|shlwapi|api-ms-win-[a-z0-9-]+)\.dll$'
imports=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p')
[ -n "$imports" ] || fail "no imports found in $exe"
while read -r dll; do
    echo "imports $dll"
    echo "$dll" | tr 'A-Z' 'a-z' | grep -Eq "$system_dlls" || fail "imports $dll, not a system DLL"
done <<< "$imports"
echo "$imports" | tr 'A-Z' 'a-z' | grep -qx 'shell32.dll' && fail "imports shell32.dll at start-up"
file_alignment=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^FileAlignment[[:space:]]*//p')
[ "$file_alignment" = 00001000 ] || fail "file alignment $file_alignment, not 4096"

u32() { od -An -tu4 -j "$2" -N4 "$1" | tr -d ' '; }
u16() { od -An -tu2 -j "$2" -N2 "$1" | tr -d ' '; }
# No overlay: the file ends where its last section's data ends.
expect_no_overlay() {
    local file=$1 pe sections optional table end=0 raw_size raw_offset size
    pe=$(u32 "$file" 60)
    sections=$(u16 "$file" $((pe + 6)))
    optional=$(u16 "$file" $((pe + 20)))
    table=$((pe + 24 + optional))
    for ((i = 0; i < sections; i++)); do
        raw_size=$(u32 "$file" $((table + 40 * i + 16)))
        raw_offset=$(u32 "$file" $((table + 40 * i + 20)))
        ((raw_offset + raw_size > end)) && end=$((raw_offset + raw_size))
    done
    size=$(stat -c %s "$file")
    [ "$size" -eq "$end" ] || fail "$file: $size bytes, but the sections end at $end: data appended"
}
expect_no_overlay "$exe"

# The prebuilt launchers: three more section headers fit before the first section's data.
for variant in bruvik-launcher:2 bruvik-launcher-console:3; do
    launcher="$sdk/launcher/${variant%%:*}.exe"
    expect_no_overlay "$launcher"
    pe=$(u32 "$launcher" 60)
    sections=$(u16 "$launcher" $((pe + 6)))
    optional=$(u16 "$launcher" $((pe + 20)))
    table_end=$((pe + 24 + optional + 40 * sections))
    first_data=$(u32 "$launcher" $((pe + 24 + 60)))
    for ((i = 0; i < sections; i++)); do
        raw_size=$(u32 "$launcher" $((pe + 24 + optional + 40 * i + 16)))
        raw_offset=$(u32 "$launcher" $((pe + 24 + optional + 40 * i + 20)))
        ((raw_size > 0 && raw_offset < first_data)) && first_data=$raw_offset
    done
    ((first_data - table_end >= 3 * 40)) ||
        fail "$launcher: room for $(((first_data - table_end) / 40)) section headers, 3 needed"
    subsystem=$(u16 "$launcher" $((pe + 24 + 68)))
    [ "$subsystem" -eq "${variant##*:}" ] || fail "$launcher: subsystem $subsystem"
    echo "$launcher: $(((first_data - table_end) / 40)) free section headers, subsystem $subsystem"
done

# The build tool finds the payload in the image; the main library comes first.
listing=$("$tool" list "$exe")
echo "$listing"
first=$(echo "$listing" | head -n 1 | awk '{print $2}')
[ "$first" = main.dll ] || fail "first record is '$first', not main.dll"
echo "$listing" | grep -q 'data\\deep\\er\\still\\large.txt$' || fail "large.txt not listed"
# The same folder, packed at another level: the same records, another payload size.
[ "$("$tool" list "$cmake_exe" | head -n -1)" = "$(echo "$listing" | head -n -1)" ] ||
    fail "the launcher linked by bruvik_add_launcher lists otherwise"

verdict=$("$tool" verify "$exe") || fail "verify refused the executable"
echo "$verdict"
total=$(echo "$listing" | tail -n 1 | awk '{print $1}')
case "$verdict" in
"$exe: intact (5 files, $total bytes; every frame's checksum matches)") ;;
*) fail "verify: $verdict" ;;
esac

# Authenticode with a self-signed certificate made here.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=bruvik-onefile test" \
    -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null
osslsigncode sign -certs "$work/cert.pem" -key "$work/key.pem" -h sha256 -n "bruvik test" \
    -in "$exe" -out "$work/signed.exe" >/dev/null
osslsigncode verify -CAfile "$work/cert.pem" -in "$work/signed.exe" > "$work/verify.txt" 2>&1 ||
    { cat "$work/verify.txt"; fail "the signature does not verify"; }
grep -q "Signature verification: ok" "$work/verify.txt" || { cat "$work/verify.txt"; fail "no ok"; }
"$tool" list "$work/signed.exe" > /dev/null || fail "the signed executable's payload is not found"

# Run from a current directory with canaries in it, which the run must leave alone.
mkdir -p "$work/current/canary folder"
echo "a file of the user's" > "$work/current/canary.txt"
echo "a file of the user's" > "$work/current/canary folder/inner.txt"
set +e
output=$(cd "$work/current" && "$wine_run" "$work/signed.exe" exit 0x2A 2>&1)
code=$?
set -e
[ "$code" -eq 42 ] || fail "the signed executable exited with $code: $output"
for canary in canary.txt "canary folder/inner.txt"; do
    [ "$(cat "$work/current/$canary" 2>/dev/null)" = "a file of the user's" ] ||
        fail "the run touched $canary in its current directory"
done
echo "$output" | grep -q '^library=.*\\main.dll' || fail "the signed executable did not run: $output"
# Built into its own folder twice: the second build replaces the first executable and does not
# pack it; files named like the output with a suffix are the user's and stay.
app="$work/own_folder"
mkdir -p "$app/sub"
printf 'MZ not a real library' > "$app/main.dll"
printf 'user data\n' > "$app/app.exe.payload"
printf 'more user data\n' > "$app/app.exe.partial"
printf 'nested\n' > "$app/sub/nested.txt"
(cd "$app" && find . -type f -print0 | sort -z | xargs -0 sha256sum) > "$work/before.txt"
for round in 1 2; do
    "$tool" build "$app" -o "$app/app.exe" --sdk "$sdk" --level 3 > /dev/null ||
        fail "build into its own folder, round $round"
done
listing=$("$tool" list "$app/app.exe")
echo "$listing"
echo "$listing" | grep -q 'app\.exe$' && fail "the second build packed the first app.exe"
[ "$(echo "$listing" | tail -n 1 | awk '{print $2}')" = "(4" ] || fail "not 4 files listed"
(cd "$app" && find . -type f ! -name app.exe -print0 | sort -z | xargs -0 sha256sum) \
    > "$work/after.txt"
diff "$work/before.txt" "$work/after.txt" || fail "the folder's files changed"
[ "$(find "$app" -name '.*' -type f | wc -l)" -eq 0 ] || fail "a temporary file was left"
echo "ok"
