"""The timed sink's counters file (bench/app/timed_sink_stats.h), read as a dict."""
import struct

FORMAT = "<QIIIIIIQQQQ"
NAMES = ("written", "starts", "dropouts", "recovered", "period", "buffer", "format",
         "gap_frames", "last_dropout_ns", "first_audible_ns", "last_audible_ns")


def read_stats(path):
    with open(path, "rb") as f:
        return dict(zip(NAMES, struct.unpack(FORMAT, f.read(struct.calcsize(FORMAT)))))
