#!/usr/bin/env bash
# The real desktop on a virtual display with its own session bus, fake system tools as its whole
# PATH and, where a scenario needs one, the fake sync service:
#   dbus-run-session -- xvfb-run -a desktop_e2e.sh SCENARIO DESKTOP FAKE_BUS X11 FAKE_SERVICE FAKE_TOOL OUT
# Scenarios:
#   page   the page is shown and its bridge call answered under the policy; a second start exits 0
#          and leaves the first in place; SIGTERM ends the first with 0
#   sync   signed in with one space: the start is notified; closing the window without a tray
#          releases the space before the daemon's unit is started, and the desktop exits 0
#   tray   with a StatusNotifier host: closing hides the window and gives the background notice
#          once; the tray's quit entry ends the desktop with 0 and starts nothing more
#   signal with a tray (which refuses every other exit) and a syncing space: SIGTERM stops the
#          sync and ends the desktop with 0, without starting the daemon's unit
#   hidden with a tray, a syncing space and no daemon program: closing hides the window, starts
#          no unit, and a file saved afterwards reaches the service while the window is hidden
set -euo pipefail
scenario=$1 desktop=$2 fake_bus=$3 x11=$4 fake_service=$5 fake_tool=$6 out=$7
rm -rf "$out"
mkdir -p "$out/bin" "$out/home" "$out/locks"
pids=()
cleanup() { for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done; }
trap cleanup EXIT
fail() {
  echo "$scenario: $*" >&2
  for f in desktop.log calls.log notifications.log; do [[ -e "$out/$f" ]] && { echo "--- $f" >&2; cat "$out/$f" >&2; }; done
  exit 1
}
wait_for() {  # wait_for SECONDS COMMAND...
  local limit=$(( $1 * 10 )); shift
  for _ in $(seq 1 "$limit"); do "$@" && return 0; sleep 0.1; done
  return 1
}
# Waits for PID (a child of this shell) to end; sets `status` to its exit status, 124 when it is
# still running after SECONDS.
wait_exit() {
  local pid=$1 seconds=$2
  status=124
  wait_for "$seconds" bash -c "! kill -0 $pid 2>/dev/null" || return 0
  status=0
  wait "$pid" || status=$?
}

# The system tools: every name the desktop may run, the fake standing in for each (the daemon
# program too: the desktop hands sync only to a daemon it finds). systemctl notes which space
# locks exist when it is asked to start the unit.
for tool in which journalctl loginctl dpkg-query setsid halvex; do ln -s "$fake_tool" "$out/bin/$tool"; done
ln -s "$fake_tool" "$out/bin/.systemctl"
cat >"$out/bin/systemctl" <<SH
#!/bin/bash
if [[ " \$* " == *" start "* ]]; then
  /bin/ls -1 "$out/locks" | /bin/grep '\.lock\$' >>"$out/locks-at-start" || true
  echo "start" >>"$out/locks-at-start"
fi
exec -a systemctl "$out/bin/.systemctl" "\$@"
SH
chmod +x "$out/bin/systemctl"
cat >"$out/tools.json" <<JSON
{"call_log": "$out/calls.log", "unit": {"active": "inactive", "enabled": "disabled", "main_pid": "0"},
 "packages": {}, "scripts": []}
JSON
export HALVEX_FAKE_TOOLS_STATE="$out/tools.json"
export WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1
export HOME="$out/home" XDG_DATA_HOME="$out/home/.local/share" XDG_CACHE_HOME="$out/home/.cache"
export XDG_CONFIG_HOME="$out/home/.config" HALVEX_LOCK_DIR="$out/locks" HALVEX_E2E_OUT="$out"

bus_args=("$out/notifications.log")
[[ $scenario == tray || $scenario == signal || $scenario == hidden ]] && bus_args+=(--status-notifier "$out/items.log")
[[ $scenario == hidden ]] && rm "$out/bin/halvex"
"$fake_bus" "${bus_args[@]}" >"$out/fake_bus.out" &
pids+=($!)
wait_for 10 grep -q ready "$out/fake_bus.out" || fail "the fake bus never got ready"

if [[ $scenario == sync || $scenario == signal || $scenario == hidden ]]; then
  "$fake_service" --space s1=tok-s1 --heartbeat-ms 0 --request-log "$out/requests.log" >"$out/service.out" &
  service_pid=$!
  pids+=($!)
  wait_for 10 grep -q http "$out/service.out" || fail "the fake service never listened"
  mkdir -p "$out/sync"
  "$desktop" --prepare s1 Docs "$(head -1 "$out/service.out")" "$out/sync" tok-s1 || fail "prepare"
fi

start_desktop() {
  env PATH="$out/bin" "$desktop" >>"$out/desktop.log" 2>&1 &
  desktop_pid=$!
  pids+=("$desktop_pid")
}
calls_of_start() { python3 -c '
import json, sys
n = 0
for line in open(sys.argv[1]):
    call = json.loads(line)
    if call["tool"] == "systemctl" and "start" in call["args"]: n += 1
print(n)' "$out/calls.log" 2>/dev/null || echo 0; }

case $scenario in
page)
  start_desktop
  wait_for 30 test -e "$out/report.json" || fail "the page never reported"
  [[ $("$x11" mapped Halvex) == mapped ]] || fail "the main window is not mapped"
  "$x11" screenshot "$out/screen.png"
  second=0
  (cd "$out" && timeout 20 env PATH="$out/bin" "$desktop" --from-second-start >"$out/second.log" 2>&1) || second=$?
  [[ $second -eq 0 ]] || fail "the second start exited $second"
  kill -0 "$desktop_pid" || fail "the first start ended with the second"
  grep -q "2ª instância tentou abrir" "$out/desktop.log" || fail "the first start did not hear the second"
  kill -TERM "$desktop_pid"
  wait_exit "$desktop_pid" 15
  [[ $status -eq 0 ]] || fail "after SIGTERM the desktop exited $status"
  python3 - "$out" <<'PY'
import json, sys
out = sys.argv[1]
report = json.load(open(out + "/report.json"))
problems = []
echo = report.get("echo", {})
if echo.get("args") != {"text": "olá"} or echo.get("label") != "main": problems.append(f"bridge reply: {echo!r}")
if report.get("refused") != "Command plugin:shell|execute not allowed by ACL": problems.append(f"refusal: {report.get('refused')!r}")
if report.get("inline") != "inline script blocked" or report.get("late_inline") != "blocked":
    problems.append(f"policy not enforced: {report.get('inline')!r} {report.get('late_inline')!r}")
with open(out + "/screen.png", "rb") as f:
    if f.read(8) != b"\x89PNG\r\n\x1a\n": problems.append("no screenshot")
if problems:
    print("\n".join(problems), file=sys.stderr)
    sys.exit(1)
PY
  ;;
sync)
  start_desktop
  wait_for 30 grep -q "Sincronização iniciada — Docs" "$out/notifications.log" || fail "the start was not notified"
  wait_for 30 bash -c "ls '$out/locks' | grep -q '\.lock$'" || fail "the space was never locked"
  "$x11" close Halvex
  wait_exit "$desktop_pid" 20
  [[ $status -eq 0 ]] || fail "closing without a tray exited $status"
  [[ -e "$out/locks-at-start" ]] || fail "the daemon's unit was not started"
  [[ $(cat "$out/locks-at-start") == start ]] || fail "locks still held when the unit started: $(cat "$out/locks-at-start")"
  grep -q "tray indisponível — handoff ao core daemon antes de fechar" "$out/desktop.log" || fail "no hand-over line"
  ;;
tray)
  start_desktop
  wait_for 30 test -s "$out/items.log" || fail "no tray item registered"
  wait_for 30 bash -c "[[ \$('$x11' mapped Halvex) == mapped ]]" || fail "the main window is not mapped"
  "$x11" close Halvex
  wait_for 10 bash -c "[[ \$('$x11' mapped Halvex) == unmapped ]]" || fail "closing did not hide the window"
  wait_for 10 grep -q "Halvex continua a sincronizar" "$out/notifications.log" || fail "no background notice"
  wait_for 10 bash -c "[[ -e '$out/locks-at-start' ]]" || fail "closing to the tray did not hand over"
  kill -0 "$desktop_pid" || fail "closing to the tray ended the desktop"
  starts=$(calls_of_start)
  "$fake_bus" --click-tray "$out/items.log" "Sair (pára sincronização)" || fail "the tray's quit entry was not reached"
  wait_exit "$desktop_pid" 20
  [[ $status -eq 0 ]] || fail "the tray's quit exited $status"
  [[ $(grep -c "Halvex continua a sincronizar" "$out/notifications.log") -eq 1 ]] || fail "the notice came more than once"
  [[ $(calls_of_start) -eq $starts ]] || fail "quitting from the tray started the daemon"
  ;;
signal)
  start_desktop
  wait_for 30 grep -q "Sincronização iniciada — Docs" "$out/notifications.log" || fail "the start was not notified"
  wait_for 30 grep -q "Tray icon registado" "$out/desktop.log" || fail "no tray"
  wait_for 30 bash -c "ls '$out/locks' | grep -q '\.lock$'" || fail "the space was never locked"
  kill -TERM "$desktop_pid"
  wait_exit "$desktop_pid" 20
  [[ $status -eq 0 ]] || fail "after SIGTERM the desktop exited $status"
  ! ls "$out/locks" | grep -q '\.lock$' || fail "the space is still locked"
  [[ $(calls_of_start) -eq 0 ]] || fail "SIGTERM started the daemon"
  ;;
hidden)
  start_desktop
  wait_for 30 grep -q "Sincronização iniciada — Docs" "$out/notifications.log" || fail "the start was not notified"
  wait_for 30 grep -q "Tray icon registado" "$out/desktop.log" || fail "no tray"
  wait_for 30 bash -c "ls '$out/locks' | grep -q '\.lock$'" || fail "the space was never locked"
  "$x11" close Halvex
  wait_for 10 bash -c "[[ \$('$x11' mapped Halvex) == unmapped ]]" || fail "closing did not hide the window"
  wait_for 10 grep -q "Halvex continua a sincronizar" "$out/notifications.log" || fail "no background notice"
  wait_for 10 grep -q "sem daemon para assumir o sync" "$out/desktop.log" || fail "no word that no daemon takes over"
  echo "escrito com a janela escondida" >"$out/sync/escondida.md"
  wait_for 30 grep -q "upload local: escondida.md" "$out/desktop.log" || fail "the file saved while hidden was not uploaded"
  ls "$out/locks" | grep -q '\.lock$' || fail "the desktop let go of the space"
  [[ $(calls_of_start) -eq 0 ]] || fail "a unit was started with no daemon to run"
  "$fake_bus" --click-tray "$out/items.log" "Sair (pára sincronização)" || fail "the tray's quit entry was not reached"
  wait_exit "$desktop_pid" 20
  [[ $status -eq 0 ]] || fail "the tray's quit exited $status"
  kill -TERM "$service_pid"
  wait_for 10 bash -c "! kill -0 $service_pid 2>/dev/null" || fail "the fake service did not stop"
  grep -q "commit-put 200" "$out/requests.log" || fail "the service never committed the file"
  ;;
*) fail "unknown scenario" ;;
esac
echo "desktop $scenario: ok"
