#!/usr/bin/env bash
# The console variant started from a terminal (tmux, with Wine giving a console program the
# terminal it runs in): the application's lines appear on that terminal, the exit code comes
# back, and the scratch current directory keeps its canary and nothing else.
#   terminal_test.sh CONSOLE_APP.exe WINE_RUN
set -euo pipefail
exe=$1 wine_run=$2
work=$(mktemp -d)
server="bruvik-terminal-$$"
cleanup() {
    tmux -L "$server" kill-server 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$work/current/canary folder"
canary="a user's file that no launcher may touch"
echo "$canary" > "$work/current/canary.txt"
echo "$canary" > "$work/current/canary folder/inner.txt"
printf '%s\n' "cd '$work/current'" "'$wine_run' '$exe' exit 0x2A" 'echo "exit=$?"' 'sleep 60' \
    > "$work/run.sh"
tmux -L "$server" new-session -d -x 300 -y 60 "bash '$work/run.sh'"
screen=""
for ((poll = 0; poll < 600; poll++)); do
    screen=$(tmux -L "$server" capture-pane -p -J -t 0)
    grep -q '^exit=' <<< "$screen" && break
    sleep 0.1
done
echo "$screen" | sed '/^$/d'
grep -q '^exit=42$' <<< "$screen" || fail "the launcher did not end with 42 on the terminal"
grep -q '^library=.*\\main.dll' <<< "$screen" || fail "the application's lines are not on the terminal"
grep -q "^cwd=.*current" <<< "$screen" || fail "the application did not run in the current directory"
# The run directory, on drive C: of the Wine prefix, is gone.
prefix=${WINEPREFIX:-$(cd "$(dirname "$wine_run")/.." && pwd)/build/wineprefix}
run_dir=$(sed -n 's/^library=C:\\\(.*\)\\main\.dll$/\1/p' <<< "$screen" | tr '\\' /)
[ -n "$run_dir" ] && [ -d "$prefix/drive_c/$(dirname "$run_dir")" ] ||
    fail "no run directory in a folder of drive C: reported"
[ ! -e "$prefix/drive_c/$run_dir" ] || fail "the run directory C:\\$run_dir is still there"
[ "$(LC_ALL=C ls -A "$work/current" | tr '\n' '|')" = "canary folder|canary.txt|" ] ||
    fail "the current directory changed: $(ls -A "$work/current")"
[ "$(ls -A "$work/current/canary folder")" = inner.txt ] || fail "the canary folder changed"
[ "$(cat "$work/current/canary.txt")" = "$canary" ] || fail "the canary changed"
[ "$(cat "$work/current/canary folder/inner.txt")" = "$canary" ] || fail "the canary folder's file changed"
echo "ok"
