#!/usr/bin/env bash
# The real desktop and its built page on a virtual display, fake system tools as its whole PATH:
#   dbus-run-session -- xvfb-run -a page_smoke.sh SCENARIO DESKTOP X11 FAKE_SERVICE FAKE_TOOL OUT
# Scenarios:
#   signed_out  no session: the "Halvex" window, 1200x800 with a 960x600 minimum, draws the dark
#               background and the sign-in card
#   spaces      a session naming the fake service with two spaces: both cards draw their editor
#               button, and the service answered the space list to the user token
#   offline     after a signed-in start, a restart with the service gone still draws both cards
#               from the list kept by the first start
# Every start ends with SIGTERM, to which the desktop answers by exiting 0.
set -euo pipefail
scenario=$1 desktop=$2 x11=$3 fake_service=$4 fake_tool=$5 out=$6
probe="$(cd "$(dirname "$0")" && pwd)/png_probe.py"
rm -rf "$out"
mkdir -p "$out/bin" "$out/home" "$out/locks"
pids=()
cleanup() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; }
trap cleanup EXIT
fail() {
  echo "$scenario: $*" >&2
  for f in desktop.log service.err requests.log; do [[ -e "$out/$f" ]] && { echo "--- $f" >&2; cat "$out/$f" >&2; }; done
  exit 1
}
wait_for() {  # wait_for SECONDS COMMAND...
  local limit=$(( $1 * 10 )); shift
  for _ in $(seq 1 "$limit"); do "$@" && return 0; sleep 0.1; done
  return 1
}
# Stops PID (a child of this shell) with SIGTERM; sets `status` to its exit status, 124 when it
# is still running after SECONDS.
stop() {
  local pid=$1 seconds=$2
  kill -TERM "$pid"
  status=124
  wait_for "$seconds" bash -c "! kill -0 $pid 2>/dev/null" || return 0
  status=0
  wait "$pid" || status=$?
}

. "$(dirname "$0")/../lib/fake_home.sh"
use_fake_home "$out" "$fake_tool"

# The colours the page is drawn in: the background, a card, the editor button of a space.
background=8,14,19 card=15,23,31 editor=100,152,255

start_service() {
  "$fake_service" --space docs=tok-docs --space notas=tok-n --user-token hxu_secret \
    --user-email ana@exemplo.pt --heartbeat-ms 0 --request-log "$out/requests.log" >"$out/service.out" 2>"$out/service.err" &
  service_pid=$!
  pids+=("$service_pid")
  wait_for 10 grep -q http "$out/service.out" || fail "the fake service never listened"
}
write_session() {  # write_session API_URL
  mkdir -p "$XDG_CONFIG_HOME/halvex"
  local file="$XDG_CONFIG_HOME/halvex/desktop-session.json"
  printf '{\n  "api_url": "%s",\n  "usk_token": "hxu_secret",\n  "user_id": "u1",\n  "email": "ana@exemplo.pt"\n}' "$1" >"$file"
  chmod 600 "$file"
}
start_desktop() {
  env PATH="$out/bin" "$desktop" >>"$out/desktop.log" 2>&1 &
  desktop_pid=$!
  pids+=("$desktop_pid")
  wait_for 30 bash -c "[[ \$('$x11' mapped Halvex 2>/dev/null) == mapped ]]" || fail "the main window never mapped"
}
stop_desktop() {
  stop "$desktop_pid" 15
  [[ $status -eq 0 ]] || fail "after SIGTERM the desktop exited $status"
}
# Takes screenshots until CHECK (png_probe.py arguments after the file) holds, for up to 30 s;
# fails with the probe's last word and keeps the last screenshot as NAME.png.
screen_shows() {  # screen_shows NAME WHAT CHECK...
  local name=$1 what=$2; shift 2
  local shot="$out/$name.png"
  for _ in $(seq 1 60); do
    "$x11" screenshot "$shot" || fail "no screenshot"
    python3 "$probe" "$shot" "$@" 2>"$out/probe.err" && return 0
    sleep 0.5
  done
  fail "$what: $(cat "$out/probe.err") (see $shot)"
}
# Each space's card, left and right, holds its editor button.
cards_show() {  # cards_show NAME
  screen_shows "$1" "the left card" area "$editor" 129,280,412,420 4000
  screen_shows "$1" "the right card" area "$editor" 458,280,742,420 4000
}

case $scenario in
signed_out)
  start_desktop
  size=$("$x11" size Halvex) || fail "no size"
  [[ $size == 1200x800 ]] || fail "the window is $size, not 1200x800"
  min=$("$x11" min-size Halvex) || fail "no minimum size"
  [[ $min == 960x600 ]] || fail "the window's minimum is $min, not 960x600"
  screen_shows signed_out "the background" near "$background" 50,50 1150,750 200,600 1000,150 1199,799
  screen_shows signed_out "the sign-in card" near "$card" 384,300 384,450 815,300 815,450 600,545
  stop_desktop
  ;;
spaces)
  start_service
  write_session "$(head -1 "$out/service.out")"
  start_desktop
  cards_show spaces
  stop_desktop
  stop "$service_pid" 10
  [[ $status -eq 0 ]] || fail "the fake service exited $status"
  grep -qx "GET /api/user/spaces 200" "$out/requests.log" || fail "the space list was not answered to the user token"
  ;;
offline)
  start_service
  write_session "$(head -1 "$out/service.out")"
  start_desktop
  cards_show first_start
  stop_desktop
  stop "$service_pid" 10
  start_desktop
  cards_show offline
  stop_desktop
  ;;
*) fail "unknown scenario" ;;
esac
echo "desktop page $scenario: ok"
