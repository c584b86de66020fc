#!/usr/bin/python3
"""Reads a run recorded by zivida-tsrecv --record.

  examples/read_run.py RUN.h5 [--board N] [--channel C] [--png FILE] [--live]

Prints the run's attributes and every board's totals, then draws the
trailer1 spectrum of one channel and the first trace of that channel to a
PNG (default: RUN.png beside the file). --live opens the file as a SWMR
reader, so it also reads a run that is still being written.

Needs h5py, numpy and matplotlib (Debian: python3-h5py python3-numpy
python3-matplotlib).
"""
import argparse
import sys

import h5py
import numpy as np


def totals(f):
    print("run %d, format %d, %s to %s, %s" % (
        f.attrs["run_number"], f.attrs["format"], f.attrs["start_time"],
        f.attrs["stop_time"] or "(still running)",
        "complete" if f.attrs["complete"] == 1 else "not complete"))
    boards = sorted((g for g in f if g.startswith("board_")), key=lambda g: int(g[6:]))
    for name in boards:
        g = f[name]
        hits = g["timestamp"].shape[0]
        line = "%s: %d hits" % (name, hits)
        if "samples" in g:
            line += ", %d samples" % g["samples"].shape[0]
        line += ", %d sync records" % g["sync_timestamp"].shape[0]
        if "blocks" in g.attrs:  # the totals are written at the end of the run
            line += ", %d blocks, %d bytes, errors: %d sequence %d header %d format" % (
                g.attrs["blocks"], g.attrs["bytes"], g.attrs["sequence_errors"],
                g.attrs["header_errors"], g.attrs["format_errors"])
            if g.attrs["lost_blocks"]:
                line += ", %d blocks not recorded" % g.attrs["lost_blocks"]
        print(line)
    if "coincidences" in f:
        c = f["coincidences"]
        print("coincidences (%d ticks): %d events of %d hits" % (
            c.attrs["ticks"], c["event_index"].shape[0], c["hit_index"].shape[0]))
    return boards


def plot(f, board, channel, png):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    g = f["board_%d" % board]
    select = g["channel"][:] == channel
    trailer1 = g["trailer1"][:][select]
    fig, (spectrum, trace) = plt.subplots(1, 2, figsize=(11, 4))
    spectrum.hist(trailer1, bins=256, range=(0, 65536), histtype="step")
    spectrum.set_title("board %d channel %d: trailer1 (%d hits)" % (board, channel, len(trailer1)))
    spectrum.set_xlabel("trailer1 value")
    spectrum.set_ylabel("hits per bin of 256")
    rows = np.flatnonzero(select)
    if "samples" in g and len(rows):
        r = rows[0]
        start, n = int(g["sample_offset"][r]), int(g["sample_count"][r])
        trace.plot(np.arange(n), g["samples"][start:start + n], drawstyle="steps-mid")
        trace.set_title("first trace: hit %d at %d ticks" % (r, g["timestamp"][r]))
        trace.set_xlabel("sample")
        trace.set_ylabel("value")
    else:
        trace.set_title("no traces recorded")
    fig.tight_layout()
    fig.savefig(png, dpi=80)
    print("picture: %s" % png)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[1])
    ap.add_argument("file")
    ap.add_argument("--board", type=int, default=1)
    ap.add_argument("--channel", type=int, default=0)
    ap.add_argument("--png")
    ap.add_argument("--live", action="store_true", help="open as a SWMR reader")
    a = ap.parse_args()
    try:
        f = h5py.File(a.file, "r", libver="latest", swmr=True) if a.live else h5py.File(a.file, "r")
    except OSError as e:
        sys.exit("%s: %s (after a crash, run h5clear -s on the file first)" % (a.file, e))
    boards = totals(f)
    if "board_%d" % a.board not in boards:
        sys.exit("%s has no board_%d" % (a.file, a.board))
    plot(f, a.board, a.channel, a.png or a.file.rsplit(".", 1)[0] + ".png")


if __name__ == "__main__":
    main()
