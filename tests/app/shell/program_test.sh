#!/bin/sh
# program_test.sh PROGRAM quit|term: the program as it is started, on the private display
# and session bus of with_display.sh (inside a network namespace of its own, so that the
# sign-in it begins never leaves the machine): it comes up without a stored sign-in, takes
# its place on the bus as the media player "Vorlind Amp", answers there, and ends with
# status 0 when the bus asks it to quit, or on SIGTERM. (One run per display: the private X
# server ends with its last client.)
program=$1
how=$2
dest=org.mpris.MediaPlayer2.vorlind
path=/org/mpris/MediaPlayer2
out=$(mktemp) || exit 1
trap 'rm -f "$out"' EXIT

# Waits (bounded) until the program answers on the bus; fails when it has ended.
await_bus() {
  tries=0
  until gdbus call --session --dest $dest --object-path $path \
      --method org.freedesktop.DBus.Properties.Get org.mpris.MediaPlayer2 Identity \
      >"$out" 2>/dev/null; do
    tries=$((tries + 1))
    if ! kill -0 "$1" 2>/dev/null; then echo "the program ended before it answered"; return 1; fi
    if [ "$tries" -gt 1200 ]; then echo "no answer on the bus within 120 s"; return 1; fi
    sleep 0.1
  done
}

# Waits (bounded) until the program's log holds a line with $1; fails when it has ended.
log="$XDG_STATE_HOME/Vorlind Amp/logs/Vorlind Amp.log"
await_log() {
  tries=0
  until grep -q "$1" "$log" 2>/dev/null; do
    tries=$((tries + 1))
    if ! kill -0 "$2" 2>/dev/null; then echo "the program ended before its log said: $1"; return 1; fi
    if [ "$tries" -gt 1200 ]; then echo "the log did not say within 120 s: $1"; return 1; fi
    sleep 0.1
  done
}

"$program" &
pid=$!
await_bus $pid || exit 1
grep -q "'Vorlind Amp'" "$out" || { echo "identity: $(cat "$out")"; exit 1; }
gdbus call --session --dest $dest --object-path $path \
  --method org.freedesktop.DBus.Properties.Get org.mpris.MediaPlayer2.Player PlaybackStatus \
  >"$out" || exit 1
grep -q "'Stopped'" "$out" || { echo "status: $(cat "$out")"; exit 1; }
if [ "$how" = term ]; then
  # The quit's bound runs from the signal, and a step of the start-up that holds the main
  # thread (the sign-in backdrop's first preset on llvmpipe) is not cut short: on a loaded
  # machine it outlasts the bound, and the program ends with status 1. The signal comes once
  # the start-up is over, when that preset is on.
  await_log "Activated 'Vorlind Sign In'" $pid || exit 1
  kill -TERM $pid
else
  gdbus call --session --dest $dest --object-path $path --method org.mpris.MediaPlayer2.Quit \
    >/dev/null || exit 1
fi
wait $pid
status=$?
[ "$status" -eq 0 ] || { echo "$how: exit status $status"; exit 1; }
echo "program_test.sh $how: passed"
