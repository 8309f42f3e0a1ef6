#!/usr/bin/env bash
# Runs a program under a session bus of its own and a virtual X server of its own:
#   on_display.sh PROGRAM [ARGS...]
set -euo pipefail
export WEBKIT_DISABLE_COMPOSITING_MODE=1
# No accessibility bus: nothing here reads it.
export NO_AT_BRIDGE=1
unset WAYLAND_DISPLAY
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1000x24" "$@"
