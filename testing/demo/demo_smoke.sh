#!/usr/bin/env bash
# `make demo` on a virtual display with its own session bus (no tray there), driven as a person
# would, with the pointer and the keyboard:
#   dbus-run-session -- xvfb-run -a demo_smoke.sh RUN_DEMO BUILD_DIR X11 FAKE_BUS OUT
# The demo's window maps signed in to the stand-in service; "Logout" signs out, and the demo's
# token typed into the sign-in form signs in again, against the stand-in; closing the window ends
# the desktop and the demo with 0, after the desktop said, in a notification too, that sync stops
# (no daemon is offered), and the demo's directory is gone. The screenshots stay in OUT.
set -euo pipefail
run_demo=$1 build=$2 x11=$3 fake_bus=$4 out=$5
rm -rf "$out"
mkdir -p "$out"
demo_pid= bus_pid=
cleanup() {
  [[ -n $demo_pid ]] && kill "$demo_pid" 2>/dev/null || true
  [[ -n $bus_pid ]] && kill "$bus_pid" 2>/dev/null || true
}
trap cleanup EXIT
fail() {
  echo "demo: $*" >&2
  [[ -e "$out/demo.log" ]] && { echo "--- demo.log" >&2; cat "$out/demo.log" >&2; }
  exit 1
}
wait_for() {  # wait_for SECONDS COMMAND...
  local limit=$(( $1 * 10 )); shift
  for _ in $(seq 1 "$limit"); do "$@" && return 0; sleep 0.1; done
  return 1
}

export WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1 NO_COLOR=1
# The desktop's notifications, recorded; no StatusNotifier host, so no tray.
"$fake_bus" "$out/notifications.log" >"$out/fake_bus.out" 2>&1 &
bus_pid=$!
wait_for 10 grep -q ready "$out/fake_bus.out" || fail "the fake bus never got ready"
HALVEX_DEMO_DIR="$out/demo" HALVEX_DEMO_READY="$out/ready" "$run_demo" "$build" >"$out/demo.log" 2>&1 &
demo_pid=$!
wait_for 30 test -s "$out/ready" || fail "the demo never started the desktop"
[[ -e "$out/demo/home/.config/halvex/desktop-session.json" ]] || fail "no session file in the demo's home"
grep -q "$(cat "$out/ready")" "$out/demo/home/.config/halvex/desktop-session.json" || fail "the session names another service"
wait_for 30 bash -c "[[ \$('$x11' mapped Halvex 2>/dev/null) == mapped ]]" || fail "the main window never mapped"
wait_for 30 grep -q "Sessão restaurada" "$out/demo.log" || fail "the desktop did not start signed in"
sleep 3  # let the page draw the spaces before the picture
"$x11" screenshot "$out/screen.png" || fail "no screenshot"

# The window is 1200x800 at the screen's corner (Xvfb runs no window manager). "Logout" is the
# header's last button; the sign-in form's token field is in the lower half of its card, below the
# notice that the syncs were stopped.
session="$out/demo/home/.config/halvex/desktop-session.json"
xdotool mousemove 1045 39 click 1
wait_for 15 bash -c "[[ ! -e '$session' ]]" || fail "Logout left the session file"
sleep 2  # the sign-in screen draws
"$x11" screenshot "$out/signed_out.png" || fail "no screenshot"
xdotool mousemove 599 508 click 1
sleep 0.5
xdotool type --delay 40 "hvx_usk_demo"
xdotool key Return
wait_for 20 test -e "$session" || fail "the demo's token did not sign in again"
grep -q "$(cat "$out/ready")" "$session" || fail "the sign-in after the logout went to another service"
sleep 3
"$x11" screenshot "$out/signed_in_again.png" || fail "no screenshot"
"$x11" close Halvex
status=124
wait_for 30 bash -c "! kill -0 $demo_pid 2>/dev/null" || fail "closing the window did not end the demo"
status=0
wait "$demo_pid" || status=$?
demo_pid=
[[ $status -eq 0 ]] || fail "the demo ended with $status"
[[ ! -e "$out/demo" ]] || fail "the demo's directory was left behind"
grep -q "a sincronização pára até o desktop voltar a arrancar" "$out/demo.log" || fail "no word that sync stops"
grep -q '"summary":"Halvex — a sincronização parou"' "$out/notifications.log" || fail "the person was not told that sync stops"
echo "demo: ok"
