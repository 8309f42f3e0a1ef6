# Sourced by the window tests: a home under OUT with the system tools replaced by the fake tool
# (no unit active, no packages), and the desktop's per-user paths pointed into it.
# use_fake_home OUT FAKE_TOOL
use_fake_home() {
  local out=$1 fake_tool=$2 tool
  for tool in systemctl which journalctl loginctl dpkg-query setsid; do ln -s "$fake_tool" "$out/bin/$tool"; done
  cat >"$out/tools.json" <<JSON
{"call_log": "$out/calls.log", "unit": {"active": "inactive", "enabled": "disabled", "main_pid": "0"},
 "packages": {}, "scripts": []}
JSON
  export HALVEX_FAKE_TOOLS_STATE="$out/tools.json"
  export WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1
  export HOME="$out/home" XDG_DATA_HOME="$out/home/.local/share" XDG_CACHE_HOME="$out/home/.cache"
  export XDG_CONFIG_HOME="$out/home/.config" HALVEX_LOCK_DIR="$out/locks"
}
