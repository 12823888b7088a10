#!/usr/bin/python3
# Seeds of the Switch 2 session's fuzz target, written into the folder given:
# a whole handshake (identity, calibration reads, report setup) of a Pro
# Controller 2 bound to this computer and of a Joy-Con 2 (R) in Sync, each
# followed by input reports, and a controller that answers nothing.
import os
import sys


def chunk(b):
    return bytes([len(b)]) + bytes(b)


def reply(cmd, data=None):
    if data is None:
        return chunk([cmd, 1, 0, 0, 0, 0, 0, 0])
    return chunk([cmd, 1, 0, 0, 0, 0, 0, 0, len(data), 0, 0, 0, 0, 0, 0, 0] + list(data))


def identity(pid):
    d = [0] * 0x40
    d[2:16] = list(b"SEED0123456789")
    d[18:22] = [0x7E, 0x05, pid & 0xFF, pid >> 8]
    return reply(0x02, d)


def report(clock, buttons):
    r = [0] * 60
    r[0:4] = list(clock.to_bytes(4, "little"))
    r[4:8] = list(buttons.to_bytes(4, "little"))
    r[10:16] = [0x00, 0x08, 0x80, 0x00, 0x08, 0x80]
    r[31:33] = [0xAC, 0x0D]
    r[52:54] = [0x00, 0x10]
    return chunk(r)


CAL = [0xFF, 0xFF, 0xFF] + [0] * 8
GOOD_CAL = [0x00, 0x08, 0x80, 0xB0, 0x04, 0x4B, 0xB0, 0x04, 0x4B, 0, 0]
reports = b"".join(report(4 * i, 0x08 if i % 3 else 0) for i in range(6))
seeds = {
    "pro": bytes([2]) + identity(0x2069) + reply(0x02, CAL) + reply(0x02, GOOD_CAL) + reply(0x02, GOOD_CAL) +
    reply(0x0C) + reply(0x0C) + reports,
    "joycon_r_sync": bytes([4]) + identity(0x2066) + reply(0x15) * 4 + reply(0x02, [0] * 16) +
    reply(0x02, GOOD_CAL) + reply(0x0C) + reply(0x0C) + reports,
    "silent": bytes([1, 0]),
}
for name, b in seeds.items():
    with open(os.path.join(sys.argv[1], name), "wb") as f:
        f.write(b)
