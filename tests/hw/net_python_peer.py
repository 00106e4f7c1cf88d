"""python-can on the far end of the bus's network nodes, run by the network suites.

    net_python_peer.py socketcand-send    HOST PORT BUS COUNT
    net_python_peer.py socketcand-receive HOST PORT BUS COUNT
    net_python_peer.py slcan-send         URL BITRATE COUNT
    net_python_peer.py slcan-receive      URL BITRATE COUNT

Sends or receives COUNT numbered frames (standard, extended, remote, lengths 0-8; the
same pattern as the suite's). A sender sends 4 frames per line it reads on standard
input. A receiver prints "ready" once it is connected, then "ok" when every frame came
in order, else what went wrong; exit 0 only on "ok".
"""
import sys
import time

import can

TIMEOUT_S = 120
STEP = 4


def frame(i):
    """The i-th frame: (identifier, extended, remote, dlc, data)."""
    kind = i % 4
    if kind == 0:
        ident, ext, rtr, dlc = (i * 7) & 0x7FF, False, False, i % 9
    elif kind == 1:
        # at least 0x1000, so that its hex form has more than 3 digits
        ident, ext, rtr, dlc = 0x1000 + i * 13, True, False, i % 9
    elif kind == 2:
        ident, ext, rtr, dlc = (i * 5) & 0x7FF, False, True, 1 + i % 8
    else:
        ident, ext, rtr, dlc = 0x7FF - (i & 0x3FF), False, False, 8
    data = b"" if rtr else bytes((i + k) & 0xFF for k in range(dlc))
    return ident, ext, rtr, dlc, data


def open_bus(mode, args):
    if mode.startswith("socketcand"):
        host, port, channel = args[0], int(args[1]), args[2]
        return can.Bus(interface="socketcand", channel=channel, host=host, port=port), args[3:]
    url, bitrate = args[0], int(args[1])
    return can.Bus(interface="slcan", channel=url, bitrate=bitrate, sleep_after_open=0), args[2:]


def send(bus, count):
    """Sends in steps of STEP frames, each after a line on standard input: the reader
    across the bus says when it has taken the last step, so that a slow reader (the
    driver under emulation) never loses frames to its controller's small FIFO."""
    for i in range(count):
        if i % STEP == 0 and not sys.stdin.readline():
            print(f"no go for frame {i}", flush=True)
            return 1
        ident, ext, rtr, dlc, data = frame(i)
        bus.send(can.Message(arbitration_id=ident, is_extended_id=ext, is_remote_frame=rtr, dlc=dlc, data=data))
    print("sent", count, flush=True)
    return 0


def expected_socketcand(i):
    """What python-can's socketcand interface makes of the i-th frame: the protocol's
    frame message has no remote flag, so a remote frame carries the SocketCAN flag in
    its identifier and its length as zero bytes."""
    ident, ext, rtr, dlc, data = frame(i)
    if rtr:
        return ident | 0x40000000, bytes(dlc)
    return ident, data


def expected_slcan(i):
    ident, ext, rtr, dlc, data = frame(i)
    return ident, ext, rtr, dlc, data


def receive(bus, count, socketcand):
    print("ready", flush=True)
    deadline = time.monotonic() + TIMEOUT_S
    got = 0
    last_ts = -1.0
    while got < count and time.monotonic() < deadline:
        msg = bus.recv(timeout=1.0)
        if msg is None:
            continue
        if socketcand:
            seen = (msg.arbitration_id, bytes(msg.data))
            want = expected_socketcand(got)
            if msg.timestamp < last_ts:
                print(f"timestamp went back at {got}: {msg.timestamp} after {last_ts}", flush=True)
                return 1
            last_ts = msg.timestamp
        else:
            seen = (msg.arbitration_id, msg.is_extended_id, msg.is_remote_frame, msg.dlc,
                    b"" if msg.is_remote_frame else bytes(msg.data))
            want = expected_slcan(got)
        if seen != want:
            print(f"frame {got}: got {seen}, wanted {want}", flush=True)
            return 1
        got += 1
    if got != count:
        print(f"received {got} of {count}", flush=True)
        return 1
    print("ok", flush=True)
    return 0


def main(argv):
    mode = argv[1]
    bus, rest = open_bus(mode, argv[2:])
    try:
        count = int(rest[0])
        if mode.endswith("send"):
            result = send(bus, count)
            time.sleep(0.2)
            return result
        return receive(bus, count, mode.startswith("socketcand"))
    finally:
        bus.shutdown()


if __name__ == "__main__":
    sys.exit(main(sys.argv))
