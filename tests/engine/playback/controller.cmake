# The playback controller over the mixer, the real-time mixer and a hand-pumped virtual
# device, with generated FLAC tracks.
vorlind_test(playback_controller_test
  SOURCES playback_controller_test.cpp
  LIBS engine_playback engine_audio platform_linux engine_foundation
  TSAN)
# Reconcile's decisions as tables: the advance and next positions under each repeat mode,
# the natural end, the mixer's own advance, what is wanted and how the mixer is repaired.
vorlind_test(reconcile_rules_test
  SOURCES reconcile_rules_test.cpp
  LIBS engine_playback_controller)
# Reconcile over the transport's real parts and a real queue: a stream that could not be
# made waits for its failure, the queue's end, the indexes following their items and the
# playhead moving on from an emptied mixer.
vorlind_test(reconciler_test
  SOURCES reconciler_test.cpp
  LIBS engine_playback_controller)
# The pending seek's record: which joining stream claims it, the carry into a new open
# generation and the release by its own completion only.
vorlind_test(seek_state_test
  SOURCES seek_state_test.cpp
  LIBS engine_playback_controller)
# The stream records: which one gives the position and takes a seek, what a stop and a
# retired pipeline let go of, and that a position query never waits for the lock.
vorlind_test(stream_slots_test
  SOURCES stream_slots_test.cpp
  LIBS engine_playback_controller)
# The output format's choice as tables: a fixed or followed rate and count, the device's own
# clock and channel limit, and when a track's start rebuilds the output.
vorlind_test(reconfigure_rules_test
  SOURCES reconfigure_rules_test.cpp
  LIBS engine_playback_controller)
# The transport front's commands over a pipeline that records what it is asked: which reach
# the loop in each published state, and the fade, length or position each carries there.
vorlind_test(transport_front_test
  SOURCES transport_front_test.cpp
  LIBS engine_playback_controller)
# The output's rebuild at a track's start over a real mixer: only under "Match Source",
# never under a playing track, the old mixer kept when the rebuild fails.
vorlind_test(mixer_reconfigure_test
  SOURCES mixer_reconfigure_test.cpp
  LIBS engine_playback_controller)
# The streams the controller makes of its queue's items over real parts: a picked file
# opened now or later, and each kind of item that gives none with its reason.
vorlind_test(stream_factory_test
  SOURCES stream_factory_test.cpp
  LIBS engine_playback engine_audio platform_linux engine_foundation)
