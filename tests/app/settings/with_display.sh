#!/bin/sh
# with_display.sh COMMAND [ARGS...]: runs the command on a private X server (Xvfb, 24-bit) and
# a private session bus, in a temporary home, so that windows open as a person would see
# them without touching the user's own display, bus or settings.
# Exits 77 (ctest's "skipped") where the tools are missing.
for tool in Xvfb dbus-run-session; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "with_display.sh: no $tool here: skipped"
    exit 77
  fi
done
exec dbus-run-session -- sh -c '
  home=$(mktemp -d) || exit 1
  export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
    XDG_RUNTIME_DIR="$home/run" XDG_CACHE_HOME="$home/cache" XDG_STATE_HOME="$home/state"
  mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR" "$XDG_CACHE_HOME" \
    "$XDG_STATE_HOME"
  chmod 700 "$XDG_RUNTIME_DIR"
  unset WAYLAND_DISPLAY
  # The server picks a free display and writes its number once it takes connections.
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp \
    3>"$home/display" >"$home/xvfb.log" 2>&1 &
  xvfb=$!
  trap "kill $xvfb 2>/dev/null; wait $xvfb 2>/dev/null; rm -rf \"$home\"" EXIT
  tries=0
  until [ -s "$home/display" ]; do
    tries=$((tries + 1))
    if [ "$tries" -gt 300 ] || ! kill -0 "$xvfb" 2>/dev/null; then
      echo "with_display.sh: the X server did not come up"
      cat "$home/xvfb.log"
      exit 1
    fi
    sleep 0.1
  done
  export DISPLAY=":$(head -n 1 "$home/display")"
  # The plain X11 backend, no accessibility bus, settings in memory. Core pointer events
  # (not XInput 2), so that the pointer clicks a test sends through the server are taken.
  export GDK_BACKEND=x11 NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory \
    GTK_IM_MODULE=gtk-im-context-simple GDK_CORE_DEVICE_EVENTS=1
  "$@"
' with_display "$@"
