#!/bin/sh
# with_display.sh COMMAND [ARGS...]: runs the command on a private X server (Xvfb, 24-bit) and
# a private session bus, in a temporary home, so that windows open as a person would see
# them without touching the user's own display, bus or settings. The server and the bus are
# this script's children and go with it: when the command ends, fails or crashes, and when
# the script itself is interrupted or terminated (ctest's time-out). Exits with the
# command's status, or 77 (ctest's "skipped") where the tools are missing. The screen is
# 1024 × 768 unless VORLIND_SCREEN says otherwise (WxH).
for tool in Xvfb dbus-daemon; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "with_display.sh: no $tool here: skipped"
    exit 77
  fi
done

home=$(mktemp -d) || exit 1
xvfb=
bus=
child=
cleanup() {
  for pid in $child $xvfb $bus; do
    kill "$pid" 2>/dev/null
  done
  for pid in $child $xvfb $bus; do
    wait "$pid" 2>/dev/null
  done
  rm -rf "$home"
}
trap cleanup EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

# Waits (by condition, up to 120 s on a loaded machine) until file $1 has content while
# process $2 lives; $3 names what is awaited.
await_file() {
  tries=0
  until [ -s "$1" ]; do
    tries=$((tries + 1))
    if [ "$tries" -gt 1200 ] || ! kill -0 "$2" 2>/dev/null; then
      echo "with_display.sh: $3 did not come up"
      return 1
    fi
    sleep 0.1
  done
}

export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
  XDG_RUNTIME_DIR="$home/run" XDG_CACHE_HOME="$home/cache" XDG_STATE_HOME="$home/state"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR" "$XDG_CACHE_HOME" \
  "$XDG_STATE_HOME"
chmod 700 "$XDG_RUNTIME_DIR"
unset WAYLAND_DISPLAY DISPLAY DBUS_SESSION_BUS_ADDRESS

# The bus listens in the temporary home and writes its address once it takes connections.
dbus-daemon --session --nofork --nopidfile --address="unix:path=$home/bus" \
  --print-address=3 3>"$home/bus-address" >"$home/bus.log" 2>&1 &
bus=$!
if ! await_file "$home/bus-address" "$bus" "the session bus"; then
  cat "$home/bus.log"
  exit 1
fi
DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$home/bus-address")
export DBUS_SESSION_BUS_ADDRESS

# The server writes its display number once it takes connections. It ends by itself when
# its last client (the command) goes, even if this script is killed outright. Its number is
# chosen away from the low ones that other programs on the machine may poke at (a client
# that connects to :0 and leaves would end a server there before the command ever came).
number=$(( ($$ % 400) + 100 ))
tries=0
while :; do
  if [ ! -e "/tmp/.X$number-lock" ] && [ ! -e "/tmp/.X11-unix/X$number" ]; then
    : >"$home/display"
    Xvfb ":$number" -displayfd 3 -screen 0 "${VORLIND_SCREEN:-1024x768}x24" -nolisten tcp -terminate \
      3>"$home/display" >"$home/xvfb.log" 2>&1 &
    xvfb=$!
    if await_file "$home/display" "$xvfb" "the X server" >/dev/null; then
      break
    fi
  fi
  tries=$((tries + 1))
  if [ "$tries" -gt 50 ]; then
    echo "with_display.sh: no X server could be started"
    cat "$home/xvfb.log"
    exit 1
  fi
  number=$((number + 1))
done
DISPLAY=":$(head -n 1 "$home/display")"
export DISPLAY

# The plain X11 backend, no accessibility bus, settings in memory. Core pointer events
# (not XInput 2), so that the pointer clicks a test sends through the server are taken.
export GDK_BACKEND=x11 NO_AT_BRIDGE=1 GSETTINGS_BACKEND=memory \
  GTK_IM_MODULE=gtk-im-context-simple GDK_CORE_DEVICE_EVENTS=1

# In the background, so that a signal to this script is taken at once (a foreground command
# would hold the trap until it ends) and the command goes with the rest.
"$@" &
child=$!
wait "$child"
status=$?
child=
exit "$status"
