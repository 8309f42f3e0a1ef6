#!/usr/bin/env bash
# `make demo` on a virtual display with its own session bus (no tray there):
#   dbus-run-session -- xvfb-run -a demo_smoke.sh RUN_DEMO BUILD_DIR X11 OUT
# The demo's window maps signed in to the stand-in service; closing it ends the desktop and the
# demo with 0, after the desktop said that sync stops (no daemon is offered), and the demo's
# directory is gone. The screenshot of the window stays in OUT.
set -euo pipefail
run_demo=$1 build=$2 x11=$3 out=$4
rm -rf "$out"
mkdir -p "$out"
demo_pid=
cleanup() { [[ -n $demo_pid ]] && kill "$demo_pid" 2>/dev/null || true; }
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
HALVEX_DEMO_DIR="$out/demo" HALVEX_DEMO_READY="$out/ready" "$run_demo" "$build" >"$out/demo.log" 2>&1 &
demo_pid=$!
wait_for 30 test -s "$out/ready" || fail "the demo never started the desktop"
[[ -e "$out/demo/home/.config/halvex/desktop-session.json" ]] || fail "no session file in the demo's home"
grep -q "$(cat "$out/ready")" "$out/demo/home/.config/halvex/desktop-session.json" || fail "the session names another service"
wait_for 30 bash -c "[[ \$('$x11' mapped Halvex 2>/dev/null) == mapped ]]" || fail "the main window never mapped"
wait_for 30 grep -q "Sessão restaurada" "$out/demo.log" || fail "the desktop did not start signed in"
sleep 3  # let the page draw the spaces before the picture
"$x11" screenshot "$out/screen.png" || fail "no screenshot"
"$x11" close Halvex
status=124
wait_for 30 bash -c "! kill -0 $demo_pid 2>/dev/null" || fail "closing the window did not end the demo"
status=0
wait "$demo_pid" || status=$?
demo_pid=
[[ $status -eq 0 ]] || fail "the demo ended with $status"
[[ ! -e "$out/demo" ]] || fail "the demo's directory was left behind"
grep -q "a sincronização pára até o desktop voltar a arrancar" "$out/demo.log" || fail "no word that sync stops"
echo "demo: ok"
