#!/usr/bin/env bash
# The shell on a virtual display with its own session bus:
#   dbus-run-session -- xvfb-run -a shell_smoke.sh SMOKE_PROGRAM FAKE_DESKTOP_BUS X11_TOOL OUT_DIR
# Checks: the page loaded from the embedded assets, a bridge call got its reply, the policy header
# was enforced (the inline script did not run), a screenshot was written, a second start exited 0
# and handed over its arguments.
set -euo pipefail
program=$1
fake_bus=$2
x11=$3
out=$4
rm -rf "$out"
mkdir -p "$out"
"$fake_bus" "$out/notifications.log" >"$out/fake_bus.out" &
bus_pid=$!
for _ in $(seq 1 100); do grep -q ready "$out/fake_bus.out" 2>/dev/null && break; sleep 0.05; done
export WEBKIT_DISABLE_COMPOSITING_MODE=1
# No accessibility bus: nothing here reads it, and it only adds processes and noise.
export NO_AT_BRIDGE=1
export HOME="$out/home" XDG_DATA_HOME="$out/home/.local/share" XDG_CACHE_HOME="$out/home/.cache"
mkdir -p "$HOME"

# No session bus: one line on standard error, status 101, no window.
nobus_status=0
DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/bus timeout 30 "$program" "$out" 2>"$out/nobus.err" || nobus_status=$?
[[ $nobus_status -eq 101 ]] || { echo "without a session bus the start exited $nobus_status" >&2; exit 1; }
[[ $(wc -l <"$out/nobus.err") -eq 1 ]] && grep -q "^erro ao construir aplicação: sem bus de sessão" "$out/nobus.err" ||
  { echo "without a session bus: $(cat "$out/nobus.err")" >&2; exit 1; }

# No display: the same kind of line and status, not GTK's own exit with 1.
nodisplay_status=0
env -u DISPLAY -u WAYLAND_DISPLAY timeout 30 "$program" "$out" 2>"$out/nodisplay.err" || nodisplay_status=$?
[[ $nodisplay_status -eq 101 ]] || { echo "without a display the start exited $nodisplay_status" >&2; exit 1; }
grep -q "^erro ao construir aplicação: sem ecrã gráfico" "$out/nodisplay.err" ||
  { echo "without a display: $(cat "$out/nodisplay.err")" >&2; exit 1; }

"$program" "$out" &
first=$!
trap 'kill "$first" "$bus_pid" 2>/dev/null || true' EXIT
for _ in $(seq 1 600); do
  [[ -e "$out/ready" ]] && break
  kill -0 "$first" 2>/dev/null || { echo "the first start ended early" >&2; wait "$first" || true; exit 1; }
  sleep 0.1
done
[[ -e "$out/ready" ]] || { echo "the page never reported" >&2; exit 1; }
[[ $(cat "$out/ready") == ok ]] || { echo "screenshot: $(cat "$out/ready")" >&2; exit 1; }

second_status=0
(cd "$out" && timeout 30 "$program" "$out" --from-second-start) || second_status=$?
[[ $second_status -eq 0 ]] || { echo "the second start exited $second_status" >&2; exit 1; }
for _ in $(seq 1 100); do [[ -e "$out/second.json" ]] && break; sleep 0.05; done
[[ $("$x11" mapped Halvex) == mapped ]] || { echo "the main window is not mapped" >&2; exit 1; }
"$x11" screenshot "$out/screen.png"
# Closed as a title bar's button closes it: the last window closing ends the run with 0.
"$x11" close Halvex
first_status=0
timeout 30 tail --pid="$first" -f /dev/null || true
wait "$first" || first_status=$?
kill "$bus_pid" 2>/dev/null || true
wait "$bus_pid" 2>/dev/null || true
trap - EXIT
[[ $first_status -eq 0 ]] || { echo "the first start exited $first_status" >&2; exit 1; }

python3 - "$out" <<'PY'
import json, sys
out = sys.argv[1]
report = json.load(open(out + "/report.json"))
second = json.load(open(out + "/second.json"))
problems = []
echo = report.get("echo", {})
if echo.get("args") != {"text": "olá"}: problems.append(f"bridge reply: {echo!r}")
if echo.get("label") != "main" or not str(echo.get("page", "")).startswith("halvex://localhost/"):
    problems.append(f"caller: {echo!r}")
if report.get("event") != {"space_id": "s1", "n": 1}: problems.append(f"host event: {report.get('event')!r}")
windows = report.get("windows", {})
if (sorted(windows.get("opened", [])) != ["editor-test", "main"] or windows.get("after") != ["main"]
        or "já está aberta uma janela com o rótulo editor-test" not in str(windows.get("duplicate"))
        or "não file:" not in str(windows.get("bad_scheme"))):
    problems.append(f"windows by label: {windows!r}")
notes = [json.loads(line) for line in open(out + "/notifications.log")]
if notes != [{"app_name": "Halvex", "summary": "Sincronização iniciada — Docs",
              "body": "a pasta está a ser sincronizada", "id": 1}] or report.get("notification") != 1:
    problems.append(f"notification: {notes!r}, reply {report.get('notification')!r}")
if report.get("refused") != "Command plugin:shell|execute not allowed by ACL":
    problems.append(f"refusal: {report.get('refused')!r}")
if report.get("inline") != "inline script blocked": problems.append(f"policy not enforced: {report.get('inline')!r}")
if report.get("late_inline") != "blocked": problems.append(f"policy not enforced: {report.get('late_inline')!r}")
if not any(v.startswith("script-src") for v in report.get("violations", [])):
    problems.append(f"no script-src violation: {report.get('violations')!r}")
if report.get("frame") != {"api": "undefined", "handler": "undefined"}:
    problems.append(f"a subframe sees the bridge: {report.get('frame')!r}")
import os
if os.path.exists(out + "/frame_reached"): problems.append("a subframe's forged call reached the host")
if "--from-second-start" not in second.get("argv", []): problems.append(f"second start argv: {second!r}")
if second.get("cwd") != out: problems.append(f"second start cwd: {second!r}")
for shot in ("screenshot.png", "screen.png"):
    with open(out + "/" + shot, "rb") as f:
        if f.read(8) != b"\x89PNG\r\n\x1a\n": problems.append(f"{shot} is not a PNG")
if problems:
    print("\n".join(problems), file=sys.stderr)
    sys.exit(1)
print("shell smoke: ok")
PY
