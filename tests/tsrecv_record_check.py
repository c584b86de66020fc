#!/usr/bin/python3
"""Checks of recorded run files for the tests, through h5py.

  tsrecv_record_check.py sent OUTDIR RUN.h5 FORMAT [GROUPBASE]
  tsrecv_record_check.py summary RUN.h5           JSON of attributes and lengths
  tsrecv_record_check.py coincidence RUN.h5 TICKS the index is well-formed
  tsrecv_record_check.py same A.h5 B.h5            equal datasets and totals
  tsrecv_record_check.py live RUN.h5 SECONDS SAVE  a SWMR reader sees it grow
  tsrecv_record_check.py livesame RUN.h5 SAVE     what it read is in the file

sent: decodes every OUTDIR/channel-C.dat (the data areas of the blocks, each
through its EndOfBlock marker, word order 0) on its own, written from the
block layout and not from the recorder's code, and compares hit for hit
with board_C of RUN.h5: timestamp, channel, trailers, event count (format
4), every sample (inversion undone) and every sync or special record.
Prints "ok BOARDS HITS SAMPLES RECORDS" or the first difference (exit 1).
"""
import os
import struct
import sys

import h5py
import numpy as np


def inv(v):
    return (0x7FFF - v) & 0xFFFF


def decode4(data):
    words = struct.unpack("<%dI" % (len(data) // 4), data[: len(data) // 4 * 4])
    hits, samples, syncs = [], [], []
    i = 0
    hit = None
    while i < len(words):
        w = words[i]
        if w == 0xFFFFFFFF:
            i += 1
            continue
        t, s = w, words[i + 1]
        i += 2
        kind = t >> 30
        if kind == 1:
            n = t & 0x3FFF
            raw = (t >> 20) & 1
            count = n // 2 if raw else (n + 1) // 2
            if not raw and hit is not None:
                vals = []
                for j in range(count):
                    p = words[i + j]
                    vals.append(inv(p >> 16))
                    vals.append(inv(p & 0xFFFF))
                hit["samples"] += vals[:n]
            i += count
        elif kind == 3:
            if hit is not None:
                hit["channel"] = (t >> 16) & 0xF
                hit["t2" if (t >> 20) & 1 else "t1"] = t & 0xFFFF
        elif kind == 2:
            code = (t >> 20) & 0xF
            field = t & 0xFFFFF
            if code == 13:
                if hit is not None and hit["ec"] is None:
                    hit["ec"] = field
                continue
            if code in (8,):
                continue
            if hit is not None:
                hits.append(hit)
                hit = None
            ts = (field << 28) | s
            if code == 7:
                hit = {"ts": ts, "channel": 0, "t1": 0, "t2": 0, "ec": None, "samples": []}
            elif code in (4, 2, 3):
                syncs.append((ts, {4: 16, 2: 17, 3: 18}[code]))
        else:
            raise ValueError("item kind 0 at word %d" % i)
    if hit is not None:
        hits.append(hit)
    return hits, syncs


def decode3(data, base):
    hits, syncs = [], []
    pos = 0
    trace = []
    while pos + 4 <= len(data):
        marker, length = struct.unpack_from("<HH", data, pos)
        assert marker == 0xFFFF
        if length == 0:
            pos += 4
            trace = []
            continue
        words = struct.unpack_from("<%dH" % ((length - 4) // 2), data, pos + 4)
        pos += length
        i = 0
        while i < len(words):
            w = words[i]
            k = w & 0xC000
            if k == 0x8000:
                n = w & 0x3FFF
                trace += [inv(v) for v in words[i + 2: i + 2 + n]]
                i += 2 + n
            elif k == 0x4000:
                n, g = (w >> 8) & 0x3F, w & 0xFF
                v = words[i + 1: i + 1 + n]
                i += n + 1 + (1 if n % 2 == 0 else 0)
                if n == 5 and g != 255:
                    hits.append({"ts": v[2] | v[3] << 16 | v[4] << 32, "channel": (g - base) & 15,
                                 "t1": v[0], "t2": v[1], "ec": None, "samples": trace})
                    trace = []
                elif n == 3:
                    syncs.append((v[0] | v[1] << 16 | v[2] << 32, 16))
            else:  # address pairs: items 0.. on one group
                g = w & 0xFF
                v = []
                while i < len(words) and (words[i] & 0xC000) == 0 and (words[i] & 0xFF) == g \
                        and ((words[i] >> 8) & 0x3F) == len(v):
                    v.append(words[i + 1])
                    i += 2
                if len(v) == 5:
                    hits.append({"ts": v[2] | v[3] << 16 | v[4] << 32, "channel": (g - base) & 15,
                                 "t1": v[0], "t2": v[1], "ec": None, "samples": trace})
                    trace = []
                elif len(v) == 3:
                    syncs.append((v[0] | v[1] << 16 | v[2] << 32, 16))
                else:
                    raise ValueError("address run of %d items" % len(v))
    return hits, syncs


def fail(text):
    print("MISMATCH " + text)
    sys.exit(1)


def sent(args):
    outdir, path, fmt = args[0], args[1], int(args[2])
    base = int(args[3]) if len(args) > 3 else 1
    f = h5py.File(path, "r")
    if f.attrs["complete"] != 1:
        fail("complete is not 1")
    totals = [0, 0, 0, 0]
    for name in sorted(os.listdir(outdir)):
        if not name.startswith("channel-"):
            continue
        board = int(name[len("channel-"):-len(".dat")])
        data = open(os.path.join(outdir, name), "rb").read()
        if not data:
            continue
        hits, syncs = decode4(data) if fmt == 4 else decode3(data, base)
        g = f["board_%d" % board]
        n = len(hits)
        if g["timestamp"].shape[0] != n:
            fail("board %d: %d hits in the file, %d sent" % (board, g["timestamp"].shape[0], n))
        cols = {k: g[k][:] for k in ("timestamp", "channel", "trailer1", "trailer2")}
        sent = {"timestamp": [h["ts"] for h in hits], "channel": [h["channel"] for h in hits],
                "trailer1": [h["t1"] for h in hits], "trailer2": [h["t2"] for h in hits]}
        for k in cols:
            if not np.array_equal(cols[k], np.array(sent[k], dtype=cols[k].dtype)):
                bad = int(np.argmax(cols[k] != np.array(sent[k], dtype=cols[k].dtype)))
                fail("board %d %s row %d: %d in the file, %d sent" % (board, k, bad, cols[k][bad], sent[k][bad]))
        if fmt == 4:
            ec = g["event_count"][:]
            if not np.array_equal(ec, np.array([h["ec"] or 0 for h in hits], dtype=ec.dtype)):
                fail("board %d event_count" % board)
        nsamples = sum(len(h["samples"]) for h in hits)
        if nsamples:
            off, cnt, smp = g["sample_offset"][:], g["sample_count"][:], g["samples"][:]
            for r, h in enumerate(hits):
                got = smp[off[r]: off[r] + cnt[r]]
                if cnt[r] != len(h["samples"]) or not np.array_equal(got, np.array(h["samples"], dtype=np.uint16)):
                    fail("board %d samples of hit %d" % (board, r))
        elif "samples" in g:
            fail("board %d has samples the stream did not carry" % board)
        st, sk = g["sync_timestamp"][:], g["sync_kind"][:]
        if list(zip(st.tolist(), sk.tolist())) != syncs:
            fail("board %d sync records: %d in the file, %d sent" % (board, len(st), len(syncs)))
        if g.attrs["hits"] != n or g.attrs["samples"] != nsamples:
            fail("board %d totals" % board)
        totals[0] += 1
        totals[1] += n
        totals[2] += nsamples
        totals[3] += len(syncs)
    print("ok %d %d %d %d" % tuple(totals))


def summary(args):
    import json
    f = h5py.File(args[0], "r")

    def plain(v):
        return v.item() if hasattr(v, "item") else v
    out = {"attrs": {k: plain(f.attrs[k]) for k in f.attrs}, "groups": {}}
    for g in f:
        out["groups"][g] = {"attrs": {k: plain(f[g].attrs[k]) for k in f[g].attrs},
                            "lengths": {d: f[g][d].shape[0] for d in f[g]}}
    print(json.dumps(out, sort_keys=True))


def coincidence(args):
    f = h5py.File(args[0], "r")
    ticks = int(args[1])
    c = f["coincidences"]
    ev, hb, hi = c["event_index"][:], c["hit_board"][:], c["hit_index"][:]
    boards = {int(g[len("board_"):]): f[g]["timestamp"][:] for g in f if g.startswith("board_")}
    total = sum(len(t) for t in boards.values())
    if len(hb) != total or len(hi) != total:
        fail("%d hits indexed, %d in the boards" % (len(hb), total))
    if total and (len(ev) == 0 or ev[0] != 0):
        fail("event_index does not start at 0")
    if np.any(np.diff(ev.astype(np.int64)) <= 0) or (len(ev) and ev[-1] >= total):
        fail("event_index not strictly rising inside the hits")
    for b, t in boards.items():
        rows = np.sort(hi[hb == b])
        if not np.array_equal(rows, np.arange(len(t), dtype=rows.dtype)):
            fail("board %d: its hits are not each indexed once" % b)
    bounds = list(ev) + [total]
    late = int(c.attrs["late_hits"])
    times = np.empty(total, dtype=np.uint64)
    for b, t in boards.items():
        sel = hb == b
        times[sel] = t[hi[sel]]
    wrong = 0
    for e in range(len(ev)):
        first = times[bounds[e]]
        span = times[bounds[e]:bounds[e + 1]].astype(np.int64) - np.int64(first)
        if np.any(span < 0) or np.any(span > ticks):
            wrong += 1
        if e + 1 < len(ev) and late == 0:
            nxt = int(times[bounds[e + 1]])
            if nxt - int(first) <= ticks and nxt >= int(first):
                wrong += 1
    if late == 0 and np.any(np.diff(times.astype(np.int64)) < 0):
        fail("hits not in time order")
    if wrong:
        fail("%d events break the window rule" % wrong)
    print("ok %d %d %d" % (len(ev), total, late))


def same(args):
    a, b = h5py.File(args[0], "r"), h5py.File(args[1], "r")
    if sorted(a) != sorted(b):
        fail("groups %s and %s" % (sorted(a), sorted(b)))
    for g in a:
        if sorted(a[g]) != sorted(b[g]):
            fail("%s: datasets differ" % g)
        for d in a[g]:
            if not np.array_equal(a[g][d][:], b[g][d][:]):
                fail("%s/%s differs" % (g, d))
        for k in ("hits", "samples", "sync_records"):
            if k in a[g].attrs and a[g].attrs[k] != b[g].attrs[k]:
                fail("%s attribute %s differs" % (g, k))
    if a.attrs["format"] != b.attrs["format"]:
        fail("format differs")
    print("same")


LIVE = ("board_1/timestamp", "board_1/trailer1", "board_1/sample_count", "board_1/samples")


def live(args):
    """Reads board 1 as a SWMR reader while it grows: the new rows of each
    dataset at every refresh, kept in SAVE (.npz) for livesame; prints the
    timestamp row counts seen."""
    import time
    path, seconds, save = args[0], float(args[1]), args[2]
    deadline = time.time() + seconds
    while not os.path.exists(path) and time.time() < deadline:
        time.sleep(0.05)
    f = h5py.File(path, "r", libver="latest", swmr=True)
    sets = [f[name] for name in LIVE]
    seen = [[] for _ in LIVE]
    sizes = []
    while time.time() < deadline:
        for d, rows in zip(sets, seen):
            d.refresh()
            have = sum(len(r) for r in rows)
            if d.shape[0] > have:
                rows.append(d[have:])
        n = sets[0].shape[0]
        if not sizes or n != sizes[-1]:
            sizes.append(n)
        time.sleep(0.1)
    np.savez(save, *[np.concatenate(r) if r else np.zeros(0) for r in seen])
    print("sizes " + " ".join(str(n) for n in sizes))


def livesame(args):
    """Every row a live reader saw equals that row of the finished file (a
    row shown before its bytes were written would read as zeros)."""
    f = h5py.File(args[0], "r")
    saved = np.load(args[1])
    for i, name in enumerate(LIVE):
        got = saved["arr_%d" % i]
        final = f[name][: len(got)]
        if len(final) != len(got) or not (final == got).all():
            bad = int(np.argmax(final != got)) if len(final) == len(got) else len(final)
            print("%s: row %d read live differs from the file" % (name, bad))
            sys.exit(1)
    print("ok %d rows" % len(saved["arr_0"]))


if __name__ == "__main__":
    {"sent": sent, "summary": summary, "coincidence": coincidence, "same": same,
     "live": live, "livesame": livesame}[sys.argv[1]](sys.argv[2:])
