#!/bin/sh
# with_keyring.sh COMMAND [ARGS...]: runs the command on a private session bus with a keyring
# of its own (gnome-keyring's Secret Service, unlocked, kept in a temporary home), so that
# the credential store's keyring path is tested without touching the user's own keyring.
# Exits 77 (ctest's "skipped") where the tools are missing.
for tool in dbus-run-session dbus-send gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "with_keyring.sh: no $tool here: skipped"
    exit 77
  fi
done
exec dbus-run-session -- sh -c '
  home=$(mktemp -d) || exit 1
  trap "rm -rf \"$home\"" EXIT
  export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
    XDG_RUNTIME_DIR="$home/run" XDG_CACHE_HOME="$home/cache"
  mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_RUNTIME_DIR" "$XDG_CACHE_HOME"
  chmod 700 "$XDG_RUNTIME_DIR"
  unset DISPLAY WAYLAND_DISPLAY
  # The login keyring is made on first use with this password and left unlocked.
  printf "vorlind-test" | gnome-keyring-daemon --foreground --unlock --components=secrets \
    >/dev/null 2>&1 &
  daemon=$!
  tries=0
  until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.ListNames 2>/dev/null | grep -q "\"org.freedesktop.secrets\""; do
    tries=$((tries + 1))
    if [ "$tries" -gt 300 ] || ! kill -0 "$daemon" 2>/dev/null; then
      echo "with_keyring.sh: the keyring did not come up"
      kill "$daemon" 2>/dev/null
      exit 1
    fi
    sleep 0.1
  done
  VORLIND_KEYRING=1 "$@"
  status=$?
  kill "$daemon" 2>/dev/null
  wait "$daemon" 2>/dev/null
  exit $status
' with_keyring "$@"
