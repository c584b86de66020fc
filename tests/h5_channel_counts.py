#!/usr/bin/python3
"""Counts the recorded ADC hits of each board and channel of a run file of
zivida-tsrecv --record, read with h5py (not the recorder's own code).
Prints one line "BOARD CHANNEL COUNT" per board and channel with hits,
in order; exit 1 with a message when the file cannot be read."""
import sys

import h5py
import numpy


def main():
    try:
        with h5py.File(sys.argv[1], "r") as f:
            for board in range(1, 9):
                group = f.get("board_%d" % board)
                if group is None or "channel" not in group:
                    continue
                counts = numpy.bincount(group["channel"][()], minlength=16)
                for channel, n in enumerate(counts):
                    if n:
                        print(board, channel, int(n))
    except (OSError, KeyError, ValueError) as e:
        print("cannot read %s: %s" % (sys.argv[1], e))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
