#!/usr/bin/env python3
"""Prints the frames python-can reads from a log, one normalised line each:
TIME KIND ID LENGTH DATA, with KIND E (error frame), R (remote), D (data) and an x
after it for an extended identifier; times in microseconds."""
import sys

import can

path = sys.argv[1]
reader = can.ASCReader(path) if path.endswith(".asc") else can.LogReader(path)
for msg in reader:
    kind = "E" if msg.is_error_frame else "R" if msg.is_remote_frame else "D"
    if msg.is_extended_id and not msg.is_error_frame:
        kind += "x"
    ident = 0 if msg.is_error_frame else msg.arbitration_id
    data = "" if msg.is_error_frame or msg.is_remote_frame else bytes(msg.data).hex().upper()
    length = 0 if msg.is_error_frame else msg.dlc
    print(f"{round(msg.timestamp * 1e6)} {kind} {ident:X} {length} {data}")
