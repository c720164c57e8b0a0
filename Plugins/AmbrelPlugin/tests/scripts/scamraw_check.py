#!/usr/bin/env python3
"""Re-reads a camera stream and the per-trajectory copies made of it, with nothing but struct.

Usage: scamraw_check.py SOURCE.scamraw [DATA INDEX FIRST LAST]...

FIRST and LAST are a trajectory's time range in Unix seconds. Every copy must start with the data
magic line, hold exactly the source frames whose times fall in its range (same device times, same
payload bytes, in source order) and be listed record by record by its index. Exits 0 and prints
"ok" when all holds, else prints what failed and exits 1.
"""
import struct
import sys

DATA_MAGIC = b"KWB-OWQ-DAMIK-STREAMINGCAMERADATA-1.0\n"
INDEX_MAGIC = b"KWB-OWQ-DAMIK-STREAMINGCAMERADATAINDEX-1.0\n"
EPOCH_US = 1420066800 * 1000000


def read_frames(path):
    """(sequence, device time, payload offset, payload) of each complete record."""
    with open(path, "rb") as f:
        blob = f.read()
    if not blob.startswith(DATA_MAGIC):
        raise ValueError(f"{path}: no data magic line")
    frames, pos = [], len(DATA_MAGIC)
    while pos + 24 <= len(blob):
        seq, device, size = struct.unpack_from("<qqq", blob, pos)
        start = pos + 24
        if size <= 0 or start + size > len(blob):
            break
        frames.append((seq, device, start, blob[start:start + size]))
        pos = start + size
    if pos != len(blob):
        raise ValueError(f"{path}: {len(blob) - pos} bytes after the last complete record")
    return frames


def read_index(path):
    with open(path, "rb") as f:
        blob = f.read()
    if not blob.startswith(INDEX_MAGIC):
        raise ValueError(f"{path}: no index magic line")
    body = blob[len(INDEX_MAGIC):]
    if len(body) % 24:
        raise ValueError(f"{path}: partial index record")
    return [struct.unpack_from("<qqq", body, i) for i in range(0, len(body), 24)]


def unix(device):
    return (device + EPOCH_US) / 1e6


def main(argv):
    if len(argv) < 2 or (len(argv) - 2) % 4:
        print(__doc__)
        return 2
    source = read_frames(argv[1])
    problems = []
    for k in range(2, len(argv), 4):
        data, index, first, last = argv[k], argv[k + 1], float(argv[k + 2]), float(argv[k + 3])
        copy = read_frames(data)
        expected = [s for s in source if first <= unix(s[1]) <= last]
        if [(c[1], c[3]) for c in copy] != [(e[1], e[3]) for e in expected]:
            problems.append(f"{data}: {len(copy)} frames, expected {len(expected)} with the source's times and bytes")
        if [c[0] for c in copy] != list(range(len(copy))):
            problems.append(f"{data}: sequence numbers are not 0..{len(copy) - 1}")
        for c in copy:
            if not first <= unix(c[1]) <= last:
                problems.append(f"{data}: frame at {unix(c[1])} outside [{first}, {last}]")
        records = read_index(index)
        listed = [(c[2], c[2] + len(c[3]), c[1]) for c in copy]
        if records != listed:
            problems.append(f"{index}: {len(records)} records do not list the {len(listed)} frames of {data}")
    for p in problems:
        print(p)
    if not problems:
        print("ok")
    return 1 if problems else 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv))
    except (OSError, ValueError) as error:
        print(error)
        sys.exit(1)
