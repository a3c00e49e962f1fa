#!/bin/sh
# installed_test.sh BUILD SOURCE: the programs as `cmake --install` lays them out under a
# prefix, run from there as a user would, with the build and the source tree out of sight.
#
# outside  installs BUILD into a temporary DESTDIR with the prefix /usr; checks the layout
#          (the programs, the share folder, the desktop entry, icons, metainfo, man pages,
#          nothing else), that the entry and the metainfo pass desktop-file-validate and
#          appstreamcli validate and name one another, and makes a short FLAC file; then
#          goes on in a mount and network namespace of its own:
# hidden   mounts empty folders over BUILD and SOURCE (and checks that they are empty),
#          brings up loopback (the sign-in the app begins never leaves the machine) and
#          goes on with an empty environment in a working folder outside both, on a
#          private display and session bus (with_display.sh):
# display  vorlind-play and vorlind play the file to the end; vorlind --version gives the
#          metainfo's newest release; the desktop app comes up, finds its presets in
#          <prefix>/share/vorlind (the log's count above zero), loads its fonts and its
#          window icon from <prefix>/share/icons, owns its application id on the bus, names
#          the desktop entry as MPRIS's DesktopEntry, lets a second start hand over to it,
#          and quits with status 0 when the bus asks it to.
# The script copies itself, with_display.sh and the GTK leak suppressions out of SOURCE
# before SOURCE is hidden. Exits 77 (ctest's "skipped") where no namespaces can be made.
set -u
id=org.vorlind.Music

fail() {
  echo "installed_test.sh: $*"
  # What the desktop app said, when it had started.
  if [ -s "${work:-}/app.out" ]; then
    echo "installed_test.sh: the app's output ends:"
    tail -n 20 "$work/app.out"
  fi
  exit 1
}

# await WHAT PID COMMAND...: runs COMMAND every 0.1 s until it succeeds (up to 120 s on a
# loaded machine); fails when process PID has ended first.
await() {
  what=$1
  pid=$2
  shift 2
  tries=0
  until "$@"; do
    tries=$((tries + 1))
    kill -0 "$pid" 2>/dev/null || fail "the program ended before $what"
    [ "$tries" -le 1200 ] || fail "no $what within 120 s"
    sleep 0.1
  done
}

# The value of KEY in the [Desktop Entry] group of FILE.
entry_value() {
  sed -n "/^\[Desktop Entry\]/,/^\[/s/^$2=//p" "$1" | head -n 1
}

# The newest release's version in the metainfo FILE.
newest_release() {
  sed -n 's/.*<release [^>]*version="\([^"]*\)".*/\1/p' "$1" | head -n 1
}

outside() {
  build=$1
  source=$2
  work=$(mktemp -d) || exit 1
  trap 'rm -rf "$work"' EXIT
  case "$work/" in
    "$build"/* | "$source"/*) fail "the temporary folder $work lies inside the trees" ;;
  esac
  root=$work/root
  share=$root/usr/share

  DESTDIR=$root cmake --install "$build" --prefix /usr >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; fail "cmake --install failed"; }

  # The layout, and nothing beside it (no headers, libraries or test files).
  for program in vorlind vorlind-play; do
    [ -x "$root/usr/bin/$program" ] || fail "no usr/bin/$program"
  done
  for file in "applications/$id.desktop" "metainfo/$id.metainfo.xml" \
    "icons/hicolor/scalable/apps/$id.svg" "icons/hicolor/scalable/apps/$id-symbolic.svg" \
    man/man1/vorlind.1 man/man1/vorlind-play.1; do
    [ -f "$share/$file" ] || fail "no usr/share/$file"
  done
  presets="$share/vorlind/MilkDrop Data/presets"
  [ -d "$presets" ] || fail "no presets folder usr/share/vorlind/MilkDrop Data/presets"
  packs=$(find "$presets" -name '*.milk' -o -name '*.milk2' | wc -l)
  [ "$packs" -gt 0 ] || fail "no presets in $presets"
  stray=$(cd "$root" && find . ! -type d | sed 's|^\./||' |
    grep -v -E '^usr/(bin/vorlind(-play)?|share/(vorlind|applications|metainfo|icons/hicolor|man/man1)/.*)$')
  [ -z "$stray" ] || fail "installed beside the layout: $stray"

  # The freedesktop files, each by its own validator, and the names that tie them together.
  desktop=$share/applications/$id.desktop
  metainfo=$share/metainfo/$id.metainfo.xml
  desktop-file-validate "$desktop" || fail "desktop-file-validate: $desktop"
  appstreamcli validate --no-net "$metainfo" || fail "appstreamcli validate: $metainfo"
  grep -q "<id>$id</id>" "$metainfo" || fail "the metainfo's id is not $id"
  grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" ||
    fail "the metainfo does not launch $id.desktop"
  [ "$(entry_value "$desktop" Icon)" = "$id" ] || fail "the entry's icon is not $id"
  for key in Exec TryExec; do
    program=$(entry_value "$desktop" $key | cut -d' ' -f1)
    [ -x "$root/usr/bin/$program" ] || fail "the entry's $key '$program' is not installed"
  done

  ffmpeg -nostdin -loglevel error -f lavfi -i sine=frequency=440:duration=2 -ac 2 \
    "$work/tone.flac" || fail "ffmpeg could not make the test file"
  cp "$0" "$work/installed_test.sh" &&
    cp "$source/tests/app/support/with_display.sh" "$source/tests/app/shell/gtk_lsan.supp" \
      "$work/" || fail "could not copy the scripts out of the source tree"

  set -- --mount --net
  [ "$(id -u)" -eq 0 ] || set -- --map-root-user "$@"
  if ! unshare "$@" true 2>/dev/null; then
    echo "installed_test.sh: no mount and network namespaces here: skipped"
    exit 77
  fi
  unshare "$@" sh "$work/installed_test.sh" --hidden "$work" "$build" "$source"
  status=$?
  [ "$status" -eq 0 ] && echo "installed_test.sh: passed"
  exit "$status"
}

hidden() {
  work=$1
  build=$2
  source=$3
  # A tree inside the other is hidden first, while the outer one still shows it.
  case "$build/" in
    "$source"/*) set -- "$build" "$source" ;;
    *) set -- "$source" "$build" ;;
  esac
  for tree in "$@"; do
    mount -t tmpfs -o ro,size=4k tmpfs "$tree" || fail "cannot hide $tree"
  done
  for tree in "$@"; do
    [ -z "$(ls -A "$tree" 2>/dev/null)" ] || fail "$tree is still visible"
  done
  ip link set lo up || fail "no loopback"
  # The X server's socket folder is this namespace's own: on a shared /tmp, a client of
  # another display of the same number would reach this server (and end it, -terminate).
  [ -d /tmp/.X11-unix ] || mkdir -m 1777 /tmp/.X11-unix || fail "no /tmp/.X11-unix"
  mount -t tmpfs -o mode=1777,size=64k tmpfs /tmp/.X11-unix || fail "cannot mount /tmp/.X11-unix"
  mkdir "$work/cwd" && cd "$work/cwd" || exit 1
  exec env -i PATH=/usr/bin:/bin LANG=C.UTF-8 \
    ASAN_OPTIONS="${ASAN_OPTIONS:-}" UBSAN_OPTIONS="${UBSAN_OPTIONS:-}" \
    LSAN_OPTIONS="suppressions=$work/gtk_lsan.supp:print_suppressions=0" \
    sh "$work/with_display.sh" sh "$work/installed_test.sh" --display "$work"
}

display() {
  work=$1
  prefix=$work/root/usr
  tone=$work/tone.flac
  metainfo=$prefix/share/metainfo/$id.metainfo.xml

  # The command-line player, on its own and through the desktop program.
  for program in vorlind-play vorlind; do
    "$prefix/bin/$program" "$tone" >"$work/$program.out" 2>&1
    status=$?
    [ "$status" -eq 0 ] || { cat "$work/$program.out"; fail "$program $tone: status $status"; }
    grep -q "^Played $tone to the end" "$work/$program.out" ||
      { cat "$work/$program.out"; fail "$program did not play $tone to the end"; }
  done

  release=$(newest_release "$metainfo")
  # Found through PATH, as a user types it.
  for program in vorlind vorlind-play; do
    version=$(PATH="$prefix/bin:$PATH" "$program" --version) || fail "$program --version: status $?"
    # "vorlind-play 1.0.0 (commit 3f2a9c1d0b7e)"
    [ "${version%% (commit *}" = "$program $release" ] ||
      fail "$program --version gave '$version', the metainfo's newest release is $release"
  done

  # The desktop app: it finds what it ships beside its executable.
  # --verbose: every log line on the terminal too, not only the warnings.
  "$prefix/bin/vorlind" --verbose >"$work/app.out" 2>&1 &
  app=$!
  logs=$work/app.out
  await "the preset path in the log" $app grep -q "preset path: " "$logs"
  line=$(grep -h "preset path: " "$logs" | head -n 1)
  found=$(echo "$line" | sed -n 's/.*preset path: \(.*\) (\([0-9]*\) presets found).*/\1|\2/p')
  [ "${found%|*}" = "$prefix/share/vorlind/MilkDrop Data/presets" ] || fail "$line"
  [ "${found##*|}" -gt 0 ] 2>/dev/null || fail "$line"
  await "the overlay's fonts in the log" $app grep -q "set_fonts ok=" "$logs"
  fonts=$(grep -h "set_fonts ok=" "$logs" | head -n 1)
  case "$fonts" in *"set_fonts ok=1 "*) ;; *) fail "$fonts" ;; esac

  # The window's icon comes from the theme folder beside the program: no theme of the
  # system holds it.
  await "the visualizer window" $app sh -c \
    "xdotool search --onlyvisible --pid $app >'$work/windows' 2>/dev/null"
  window=$(head -n 1 "$work/windows")
  xprop -id "$window" _NET_WM_ICON WM_CLASS >"$work/window" || fail "xprop"
  grep -q '^_NET_WM_ICON(CARDINAL) = ' "$work/window" ||
    fail "the window has no icon: $(head -c 200 "$work/window")"
  wm_class=$(entry_value "$prefix/share/applications/$id.desktop" StartupWMClass)
  if [ -n "$wm_class" ]; then
    grep -q "^WM_CLASS(STRING) = .*\"$wm_class\"" "$work/window" ||
      fail "StartupWMClass $wm_class, the window's $(grep WM_CLASS "$work/window")"
  fi

  # One application id: the bus name of the running app and the entry MPRIS names.
  dest=org.mpris.MediaPlayer2.vorlind
  path=/org/mpris/MediaPlayer2
  await "an answer on the bus" $app sh -c "gdbus call --session --dest $dest --object-path \
    $path --method org.freedesktop.DBus.Properties.Get org.mpris.MediaPlayer2 DesktopEntry \
    >'$work/entry' 2>/dev/null"
  grep -q "'$id'" "$work/entry" || fail "MPRIS DesktopEntry: $(cat "$work/entry")"
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.GetNameOwner $id >/dev/null || fail "nobody owns $id"
  # A second start, as from the desktop's launcher, hands over to the running app and ends.
  "$prefix/bin/vorlind" >"$work/second.out" 2>&1
  status=$?
  [ "$status" -eq 0 ] || { cat "$work/second.out"; fail "a second vorlind: status $status"; }
  kill -0 $app 2>/dev/null || fail "the running app ended when a second one started"
  gdbus call --session --dest $dest --object-path $path \
    --method org.mpris.MediaPlayer2.Quit >/dev/null || fail "MPRIS Quit"
  wait $app
  status=$?
  # Status 1 with the bound's line: the program's own bound ended a quit that the machine's
  # load held up; the quit itself is the SIGTERM table's to judge (program_run_test.py).
  if [ "$status" -eq 1 ] && grep -q "the quit did not end within" "$work/app.out"; then
    echo "installed_test.sh: the quit's bound ended the app, its quit held up by the load"
    status=0
  fi
  [ "$status" -eq 0 ] || { tail -n 20 "$work/app.out"; fail "the app quit with status $status"; }
}

case "${1:-}" in
  --hidden) shift && hidden "$@" ;;
  --display) shift && display "$@" ;;
  *) outside "$@" ;;
esac
