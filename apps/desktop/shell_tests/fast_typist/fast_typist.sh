#!/usr/bin/env bash
# The real desktop and its built page on a virtual display, driven by a fast typist: a folder path
# typed into a space card's folder field with about 10 ms between keys and "Guardar" clicked at
# once, ROUNDS times; each save must store exactly the typed path.
#   dbus-run-session -- xvfb-run -a fast_typist.sh MODE ROUNDS DESKTOP X11 FAKE_SERVICE FAKE_TOOL OUT
# Modes:
#   free    the desktop runs on whatever processors it gets
#   pinned  the desktop and its web process are pinned to one processor, which a busy loop shares
# The service refuses every space sync token, so each save stores the settings and then fails: the
# form stays open with what was typed, and no sync runs beside the typing. A save that stores
# another path (or none, for instance while a question about a folder that is not the typed one
# waits) is a cut save; its screenshot stays in OUT. The summary line reads "cut K of N".
set -euo pipefail
mode=$1 rounds=$2 desktop=$3 x11=$4 fake_service=$5 fake_tool=$6 out=$7
rm -rf "$out"
mkdir -p "$out/bin" "$out/home" "$out/locks"
pids=()
cleanup() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; }
trap cleanup EXIT
fail() {
  echo "fast typist ($mode): $*" >&2
  for f in desktop.log service.err; do [[ -e "$out/$f" ]] && { echo "--- $f" >&2; tail -40 "$out/$f" >&2; }; done
  exit 1
}
wait_for() {  # wait_for SECONDS COMMAND...
  local limit=$(( $1 * 10 )); shift
  for _ in $(seq 1 "$limit"); do "$@" && return 0; sleep 0.1; done
  return 1
}
command -v xdotool >/dev/null || fail "xdotool is missing (scripts/install-deps installs it)"

. "$(dirname "$0")/../lib/fake_home.sh"
use_fake_home "$out" "$fake_tool"

"$fake_service" --space docs=tok-docs --space notas=tok-n --user-token hxu_secret --user-email ana@exemplo.pt \
  --heartbeat-ms 0 --fault '{"route":"sync-token","status":503,"times":0}' \
  >"$out/service.out" 2>"$out/service.err" &
pids+=($!)
wait_for 10 grep -q http "$out/service.out" || fail "the fake service never listened"
mkdir -p "$XDG_CONFIG_HOME/halvex"
session="$XDG_CONFIG_HOME/halvex/desktop-session.json"
printf '{\n  "api_url": "%s",\n  "usk_token": "hxu_secret",\n  "user_id": "u1",\n  "email": "ana@exemplo.pt"\n}' \
  "$(head -1 "$out/service.out")" >"$session"
chmod 600 "$session"

pin=()
if [[ $mode == pinned ]]; then
  cpu=$(taskset -pc $$ | sed 's/.*: //; s/,.*//; s/-.*//')
  pin=(taskset -c "$cpu")
  "${pin[@]}" bash -c 'while :; do :; done' &
  pids+=($!)
elif [[ $mode != free ]]; then
  fail "unknown mode"
fi
"${pin[@]}" env PATH="$out/bin" "$desktop" >>"$out/desktop.log" 2>&1 &
pids+=($!)
wait_for 60 bash -c "[[ \$('$x11' mapped Halvex 2>/dev/null) == mapped ]]" || fail "the main window never mapped"

# The window is 1200x800 at the screen's corner (Xvfb runs no window manager); the first card is the
# space "docs", not configured, so its form shows: the folder field, and "Guardar" below it.
field=(248 408) guardar=(175 518)
settings="$XDG_CONFIG_HOME/halvex/spaces/docs.json"
stored() { [[ -e $settings ]] && python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["sync_dir"])' "$settings" 2>/dev/null || true; }
sleep 5  # the cards draw
"$x11" screenshot "$out/start.png" || fail "no screenshot"

cut=0
for round in $(seq 1 "$rounds"); do
  typed="$HOME/Halvex/notas-da-equipa-$(printf %03d "$round")"
  mkdir -p "$typed"  # no question about making the typed folder: only a cut path asks one
  xdotool mousemove "${field[@]}" click 1
  sleep 0.3
  xdotool key ctrl+a
  xdotool type --delay 10 "$typed"
  xdotool mousemove "${guardar[@]}" click 1
  got=
  wait_for 8 bash -c "[[ \$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[\"sync_dir\"])' '$settings' 2>/dev/null) == '$typed' ]]" || true
  got=$(stored)
  if [[ $got != "$typed" ]]; then
    cut=$((cut + 1))
    echo "round $round: typed $typed, stored ${got:-nothing}"
    "$x11" screenshot "$out/cut-$round.png" || true
    xdotool key Escape  # a question about a folder that is not the typed one
    sleep 1
  fi
  sleep 0.5
done
"$x11" screenshot "$out/end.png" || fail "no screenshot"
echo "fast typist ($mode): cut $cut of $rounds"
[[ $cut -eq 0 ]] || fail "$cut of $rounds saves did not store the typed path"
