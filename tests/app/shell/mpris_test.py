#!/usr/bin/python3
"""mpris_test.py PROGRAM: the program's media controls as the desktop's players see them,
through playerctl, on the private display and session bus of with_display.sh, signed in
against the stand-in Plex server, with a saved queue of three 40 s tracks that the program
prepares at start (paused, at its first track).

Nothing queued yet (before the saved queue is there): CanGoNext, CanGoPrevious and CanPlay
are false. With the queue: Play plays; a seek puts Position where it was asked at once and
announces it with Seeked; Previous well into a track restarts it, and Position follows at
once with Seeked (it used to run on from where it was); Next moves to the next track with
Position back near 0; Volume is the player's own (set to 0.2, read back 0.2, and the engine
keeps it), not a fixed 1.0. On the last track CanGoNext is false; Stop stops (Status
Stopped), where it used to pause.

Paused from the desktop, then an album started by a Plex app through the player's Companion
server (playMedia): Status says Playing, Position runs, and the tray's menu offers Pause, as
they did before the pause; the desktop's Pause then pauses (they used to stay at Paused, with
the position frozen, while the music played).
"""

import os
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import urllib.request  # noqa: E402

import desktop_rig as rig  # noqa: E402
from gi.repository import Gio, GLib  # noqa: E402

PLAYER = "org.mpris.MediaPlayer2.vorlind"
PATH = "/org/mpris/MediaPlayer2"
PLAYER_INTERFACE = "org.mpris.MediaPlayer2.Player"


def playerctl(*args):
    done = subprocess.run(["playerctl", "--player=vorlind"] + [str(a) for a in args],
                          capture_output=True, text=True, timeout=30)
    if done.returncode != 0:
        raise rig.Failure("playerctl %s: %s" % (" ".join(map(str, args)), done.stderr.strip()))
    return done.stdout.strip()


class Player:
    def __init__(self, bus):
        self.bus = bus
        self.seeked = []
        bus.signal_subscribe(None, PLAYER_INTERFACE, "Seeked", PATH, None,
                             Gio.DBusSignalFlags.NONE, self._seeked, None)

    def _seeked(self, connection, sender, path, interface, name, parameters, data):
        self.seeked.append(parameters.unpack()[0])

    def prop(self, name):
        return rig.get_property(self.bus, PLAYER, PATH, PLAYER_INTERFACE, name)

    def position(self):
        return float(playerctl("position"))


def free_port():
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    return port


def play_media(companion_port, standin, album):
    """What a Plex app sends the player to play an album of the stand-in's server."""
    query = ("key=%%2Flibrary%%2Fmetadata%%2F%s&machineIdentifier=%s&address=127.0.0.1&port=%d"
             "&protocol=http&token=%s&commandID=1" % (album, rig.SERVER_MACHINE, standin.port,
                                                       rig.TOKEN))
    request = urllib.request.Request(
        "http://127.0.0.1:%d/player/playback/playMedia?%s" % (companion_port, query),
        headers={"X-Plex-Client-Identifier": "controller-1"})
    with urllib.request.urlopen(request, timeout=10) as reply:
        rig.check(reply.status == 200, "playMedia answered %d" % reply.status)


def remote_play_after_pause(program_path, standin):
    """Paused here, then played from a Plex app: the desktop shows what the player does."""
    standin.saved_session()
    tracks = {rk: {"title": "Remote %s" % rk, "album": "2002", "index": i + 1, "codec": "flac",
                   "freq": 330 + 110 * i, "duration_s": 40} for i, rk in enumerate(["3004", "3005"])}
    standin.post("http://127.0.0.1:%d/plex/library" % standin.control, {"tracks": tracks})
    companion_port = free_port()
    rig.write_defaults({"BriskenCompanionPort": companion_port})
    bus = rig.session_bus()
    tray = rig.TrayHost(bus)
    program = rig.Program(program_path, ["--token", rig.TOKEN, "--server", standin.url])
    try:
        rig.wait_until(lambda: rig.name_owner(bus, PLAYER), 120, "the media player on the bus")
        tray.await_item()
        player = Player(bus)

        def tray_button():
            labels = tray.open(0).labels()
            return "Pause" if "Pause" in labels else "Play" if "Play" in labels else None

        rig.wait_until(lambda: player.prop("CanPlay"), 90, "the saved queue to be prepared")
        playerctl("play")
        rig.wait_until(lambda: playerctl("status") == "Playing", 90, "playback")
        rig.wait_until(lambda: player.position() > 1.0, 60, "the position to run")
        playerctl("pause")
        rig.wait_until(lambda: playerctl("status") == "Paused", 30, "the pause")
        rig.wait_until(lambda: tray_button() == "Play", 30, "the tray to offer Play")

        play_media(companion_port, standin, "2002")
        rig.wait_until(lambda: playerctl("metadata", "title") == "Remote 3004", 60,
                       "the remote album's first track")
        rig.wait_until(lambda: playerctl("status") == "Playing", 10,
                       "Status to follow the remote play (%s)" % playerctl("status"))
        first = player.position()
        rig.wait_until(lambda: player.position() > first + 0.5, 30,
                       "Position to run (%.2f)" % player.position())
        rig.wait_until(lambda: tray_button() == "Pause", 10, "the tray to offer Pause")
        rig.note("after the remote play: %s at %.2f, the tray offers %s" %
                 (playerctl("status"), player.position(), tray_button()))

        # The desktop's Pause pauses the music the Plex app started.
        playerctl("pause")
        rig.wait_until(lambda: playerctl("status") == "Paused", 30, "Pause after the remote play")
        held = player.position()
        rig.wait_until(lambda: tray_button() == "Play", 10, "the tray to offer Play again")
        rig.check(abs(player.position() - held) < 0.01, "the position runs while paused")
    finally:
        status = program.terminate()
    rig.check(status == 0, "SIGTERM ended the program with status %d" % status)


def empty_player(program_path, standin):
    """Signed in, nothing queued: nothing to play, skip or go back to."""
    program = rig.Program(program_path, ["--token", rig.TOKEN, "--server", standin.url])
    try:
        bus = rig.session_bus()
        rig.wait_until(lambda: rig.name_owner(bus, PLAYER), 120, "the media player on the bus")
        player = Player(bus)
        rig.wait_until(lambda: "Media controls on the session bus" in rig.log_text(), 60,
                       "the media controls")
        rig.wait_until(lambda: not player.prop("CanGoNext"), 60, "CanGoNext to be false")
        for name in ("CanGoNext", "CanGoPrevious", "CanPlay"):
            rig.check(player.prop(name) is False, "%s is %r with nothing queued" %
                      (name, player.prop(name)))
        rig.check(playerctl("status") == "Stopped", "status %r" % playerctl("status"))
        rig.check(rig.get_property(bus, PLAYER, PATH, "org.mpris.MediaPlayer2", "DesktopEntry")
                  == "org.vorlind.Music", "the DesktopEntry is not the application id")
    finally:
        status = program.terminate()
    rig.check(status == 0, "SIGTERM ended the program with status %d" % status)


def playing(program_path, standin):
    titles = standin.saved_session()
    program = rig.Program(program_path, ["--token", rig.TOKEN, "--server", standin.url])
    try:
        bus = rig.session_bus()
        rig.wait_until(lambda: rig.name_owner(bus, PLAYER), 120, "the media player on the bus")
        player = Player(bus)
        rig.wait_until(lambda: player.prop("CanPlay"), 90, "the saved queue to be prepared")
        rig.check(player.prop("CanGoNext") and player.prop("CanGoPrevious"),
                  "a queue of three and no next or previous")
        playerctl("play")
        rig.wait_until(lambda: playerctl("status") == "Playing", 90, "playback")
        rig.wait_until(lambda: playerctl("metadata", "title") == titles[0], 30, "the first title")
        rig.wait_until(lambda: player.position() > 1.0, 60, "the position to run")

        # A seek: the position is there at once, and Seeked said so.
        seeks = len(player.seeked)
        playerctl("position", 25)
        at = player.position()
        rig.check(24.0 <= at <= 27.0, "position %.2f right after a seek to 25" % at)
        rig.wait_until(lambda: any(abs(s / 1e6 - 25) < 1.0 for s in player.seeked[seeks:]), 15,
                       "Seeked to 25 s (%s)" % player.seeked[seeks:])
        rig.note("after seek to 25: position %.2f, Seeked %s" % (at, player.seeked[seeks:]))
        # The player's own position gets there too, and the shown one keeps with it.
        rig.wait_until(lambda: player.position() > 26.0, 30, "playback on from 25 s")

        # Previous this far into a track restarts it: Position follows at once, with Seeked.
        seeks = len(player.seeked)
        playerctl("previous")
        rig.wait_until(lambda: player.position() < 5.0, 15,
                       "Position to follow the restart (%.2f)" % player.position())
        rig.check(playerctl("metadata", "title") == titles[0], "Previous left the first track")
        rig.wait_until(lambda: any(s < 5e6 for s in player.seeked[seeks:]), 15,
                       "Seeked after the restart")
        rig.note("after previous: position %.2f, Seeked %s" % (player.position(),
                                                               player.seeked[seeks:]))

        # Next: the next track from its start.
        playerctl("next")
        rig.wait_until(lambda: playerctl("metadata", "title") == titles[1], 30, "the next track")
        rig.wait_until(lambda: player.position() < 5.0, 15, "Position of the next track")

        # The volume is the player's.
        rig.check(abs(float(playerctl("volume")) - player.prop("Volume")) < 1e-6,
                  "playerctl and the property disagree")
        playerctl("volume", 0.2)
        rig.wait_until(lambda: abs(float(playerctl("volume")) - 0.2) < 0.011, 15,
                       "the volume to read back 0.2")
        rig.wait_until(lambda: "setVolumePercent: 20" in rig.log_text(), 15,
                       "the engine to take the volume")
        playerctl("volume", 0.65)
        rig.wait_until(lambda: abs(player.prop("Volume") - 0.65) < 0.011, 15,
                       "the volume to read back 0.65")

        # The last track: nothing to go on to.
        rig.check(player.prop("CanGoNext"), "no Next on the second track of three")
        playerctl("next")
        rig.wait_until(lambda: playerctl("metadata", "title") == titles[2], 30, "the last track")
        rig.wait_until(lambda: not player.prop("CanGoNext"), 15, "CanGoNext false on the last")
        rig.check(player.prop("CanGoPrevious"), "no Previous on the last track")

        # Stop stops (it used to pause).
        playerctl("stop")
        rig.wait_until(lambda: playerctl("status") == "Stopped", 30,
                       "Stop to stop (%s)" % playerctl("status"))
    finally:
        status = program.terminate()
    rig.check(status == 0, "SIGTERM ended the program with status %d" % status)
    # The next start reads the volume the engine kept.
    program = rig.Program(program_path, ["--token", rig.TOKEN, "--server", standin.url])
    try:
        bus = rig.session_bus()
        rig.wait_until(lambda: rig.name_owner(bus, PLAYER), 120, "the media player again")
        rig.wait_until(lambda: abs(Player(bus).prop("Volume") - 0.65) < 0.011, 60,
                       "the kept volume")
    finally:
        program.terminate()


def main():
    program = sys.argv[1]
    standin = rig.Standin()
    try:
        empty_player(program, standin)
        remote_play_after_pause(program, standin)
        playing(program, standin)
    finally:
        standin.stop()


if __name__ == "__main__":
    rig.run_test(main, ("playerctl",))
