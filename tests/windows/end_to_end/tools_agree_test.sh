#!/usr/bin/env bash
# The build tool for Linux and the one for Windows (run under Wine) write the same bytes for the
# same folder, options and SDK, and each writes the same bytes every time; neither needs
# anything on PATH.
#   tools_agree_test.sh BRUVIK_ONEFILE_TOOL BRUVIK_ONEFILE_EXE WINE_RUN SDK_DIR APP_DIR ICON LARGE_DIR
# LARGE_DIR is packed into many frames, each cut into many jobs for libzstd's worker threads.
set -euo pipefail
tool=$1 tool_exe=$2 wine_run=$3 sdk=$4 app=$5 icon=$6 large=$7
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
mkdir "$work/empty_path" "$work/payload"
# A payload of the folder at another level than build's own, so that --payload has to keep it.
"$tool" pack "$app" --level 2 -o "$work/payload/given.zeq" > /dev/null
# A folder whose program is an .exe: the SDK's console launcher serves as a 64-bit program.
mkdir -p "$work/program/bin"
cp "$sdk/launcher/bruvik-launcher-console.exe" "$work/program/bin/prog.exe"
cp "$app/data/one.txt" "$work/program/one.txt"
"$tool" pack "$work/program" --run bin/prog.exe --run-args -v --sdk "$sdk" \
    -o "$work/payload/given_run.zeq" > /dev/null

# Wine's drive Z: is the Unix root.
windows_path() { local path=${1//\//\\}; echo "Z:$path"; }

cases=(
    "default|$app"
    "strings|$app --company Bruvik_Ærø --product Agree --version 3.1.4.1 --description Same --level 5"
    "console|$app --console --icon $icon"
    "payload|--payload $work/payload/given.zeq"
    "run|$work/program --run bin/prog.exe --run-args -v --gui"
    "run_args|--payload $work/payload/given_run.zeq --run-args \"{RUN_DIR}\\one.txt\""
    "env|--payload $work/payload/given.zeq --env NODE_COMPILE_CACHE={CACHE_DIR}\\{PRODUCT}\\cc --env A=Ærø"
    "frames|$large --level 1"
)
for entry in "${cases[@]}"; do
    name=${entry%%|*}
    read -r -a arguments <<< "${entry#*|}"
    windows_arguments=()
    for argument in "${arguments[@]}"; do
        [[ $argument == /* ]] && argument=$(windows_path "$argument")
        windows_arguments+=("$argument")
    done
    # The output's file name goes into the version information: the same name, three folders.
    mkdir -p "$work/$name/linux1" "$work/$name/linux2" "$work/$name/windows"
    for run in 1 2; do
        env PATH="$work/empty_path" "$tool" build "${arguments[@]}" --sdk "$sdk" \
            -o "$work/$name/linux$run/app.exe" > /dev/null || fail "$name: the Linux tool failed"
    done
    # The Windows tool sees Wine's PATH, which holds no MinGW.
    "$wine_run" "$tool_exe" build "${windows_arguments[@]}" --sdk "$(windows_path "$sdk")" \
        -o "$(windows_path "$work/$name/windows/app.exe")" > "$work/windows.log" 2>&1 ||
        { cat "$work/windows.log"; fail "$name: the Windows tool failed"; }
    cmp "$work/$name/linux1/app.exe" "$work/$name/linux2/app.exe" ||
        fail "$name: the Linux tool wrote other bytes the second time"
    cmp "$work/$name/linux1/app.exe" "$work/$name/windows/app.exe" ||
        fail "$name: the Windows tool wrote other bytes than the Linux tool"
    echo "$name: $(stat -c %s "$work/$name/windows/app.exe") bytes, the same from both tools"
done
# extract: both tools write the files of a built executable and of a payload back as they were,
# into a new folder, and refuse one that exists.
for input in "$work/default/linux1/app.exe" "$work/payload/given.zeq"; do
    out="$work/extracted/$(basename "$input")"
    mkdir -p "$out"
    "$tool" extract "$input" -o "$out/linux" > /dev/null || fail "extract $input: the Linux tool failed"
    "$wine_run" "$tool_exe" extract "$(windows_path "$input")" -o "$(windows_path "$out/windows")" \
        > "$work/windows.log" 2>&1 || { cat "$work/windows.log"; fail "extract $input: the Windows tool failed"; }
    for side in linux windows; do
        diff -r "$app" "$out/$side" || fail "extract $input: the $side tool wrote other files"
    done
    [ "$(ls -A "$out")" = "$(printf 'linux\nwindows')" ] || fail "extract $input left $(ls -A "$out")"
    code=0
    "$wine_run" "$tool_exe" extract "$(windows_path "$input")" -o "$(windows_path "$out/linux")" \
        > /dev/null 2>&1 || code=$?
    [ "$code" -eq 1 ] || fail "the Windows tool extracted into a folder that exists ($code)"
done
echo "extract: the same files from both tools"
# --payload: the payload section holds the given file byte for byte, after its 16-byte header
# (tag, length).
u32() { od -An -tu4 -j "$2" -N4 "$1" | tr -d ' '; }
u16() { od -An -tu2 -j "$2" -N2 "$1" | tr -d ' '; }
exe=$work/payload/linux1/app.exe
pe=$(u32 "$exe" 60)
table=$((pe + 24 + $(u16 "$exe" $((pe + 20)))))
found=""
for ((i = 0; i < $(u16 "$exe" $((pe + 6))); i++)); do
    if [ "$(dd if="$exe" bs=1 skip=$((table + 40 * i)) count=8 2>/dev/null | tr -d '\0')" = .bpay ]; then
        found=$(u32 "$exe" $((table + 40 * i + 20)))
    fi
done
[ -n "$found" ] || fail "no payload section"
[ "$(dd if="$exe" bs=1 skip="$found" count=8 2>/dev/null)" = BRUVIKPL ] || fail "no payload tag"
length=$(od -An -tu8 -j $((found + 8)) -N8 "$exe" | tr -d ' ')
[ "$length" -eq "$(stat -c %s "$work/payload/given.zeq")" ] || fail "payload length $length"
dd if="$exe" bs=1 skip=$((found + 16)) count="$length" 2>/dev/null | cmp - "$work/payload/given.zeq" ||
    fail "the payload section does not hold the given payload"
echo "payload: embedded byte for byte"
# The command line is the same on both: the version, the help, a usage error's exit code.
for words in "--version" "build --help" "verify --help"; do
    read -r -a arguments <<< "$words"
    "$tool" "${arguments[@]}" > "$work/linux.txt" || fail "$words: the Linux tool failed"
    "$wine_run" "$tool_exe" "${arguments[@]}" 2>&1 | tr -d '\r' > "$work/windows.txt" ||
        fail "$words: the Windows tool failed"
    cmp "$work/linux.txt" "$work/windows.txt" || fail "$words: the tools print other texts"
done
"$tool" --version | grep -qx "bruvik-onefile [0-9]*\.[0-9]*\.[0-9]*" || fail "no version line"
code=0
"$wine_run" "$tool_exe" build --frobnicate > /dev/null 2>&1 || code=$?
[ "$code" -eq 2 ] || fail "the Windows tool ended a usage error with $code, not 2"
echo "command line: the same texts, usage errors exit with 2"
echo "ok"
