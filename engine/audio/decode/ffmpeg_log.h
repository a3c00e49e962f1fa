#pragma once

namespace player {

// Sends FFmpeg's own messages (demuxer and codec warnings, probe notes) to the logger under
// the tag "FFmpeg" instead of standard error, at the matching level; FFmpeg's debug and
// trace chatter is dropped. Process-wide; call once before the first decoder opens.
void routeFfmpegLogToLogger();

}  // namespace player
