#!/usr/bin/env python3
"""Writes a log with python-can's own writer for the file's extension (.log candump,
.asc ASCII). Reads one message per line from standard input:
    TIME CHANNEL ID KIND LENGTH [DATA]
TIME in seconds, CHANNEL an integer, ID in hex with an x after it for an extended
identifier, KIND d (data), r (remote) or e (error frame), LENGTH the length code,
DATA hex bytes without spaces."""
import sys

import can

writer = can.Logger(sys.argv[1])
for line in sys.stdin:
    fields = line.split()
    if not fields:
        continue
    time, channel, ident, kind, length = fields[:5]
    data = bytes.fromhex(fields[5]) if len(fields) > 5 else b""
    if kind == "e":
        msg = can.Message(timestamp=float(time), channel=int(channel), is_error_frame=True)
    else:
        msg = can.Message(timestamp=float(time), channel=int(channel),
                          arbitration_id=int(ident.rstrip("x"), 16), is_extended_id=ident.endswith("x"),
                          is_remote_frame=kind == "r", dlc=int(length), data=None if kind == "r" else data)
    writer.on_message_received(msg)
writer.stop()
