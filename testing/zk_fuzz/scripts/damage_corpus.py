#!/usr/bin/env python3
"""Damaged copies of a harness's seeds, for the regression run to exercise the readers' error paths.

Usage: damage_corpus.py <corpus folder> [<corpus folder> ...]

From three seeds of each folder (the smallest, the median and the largest below 64 KiB, skipping
files that are damaged already) it writes "damaged-<seed>-<how>" files beside them: cuts (at a third,
a half and one byte short), wrong tags (the first bytes of the file and of the first word changed),
forged lengths (binary: the first little-endian 32- and 64-bit words holding a plausible count or
length set to huge values; text: the first numbers replaced by huge, negative and non-finite ones).
The result is the same for the same seeds, so that a rerun changes nothing.
"""
import re
import struct
import sys
from pathlib import Path

MAX_SEED = 64 * 1024
MAX_FORGED_WORDS = 4
MAX_FORGED_NUMBERS = 3
HUGE_TEXT = [b"4294967296", b"-1", b"1e999", b"nan", b"99999999999999999999"]


def is_text(data: bytes) -> bool:
    if not data:
        return False
    printable = sum(1 for b in data[:4096] if 32 <= b < 127 or b in (9, 10, 13))
    return printable >= 0.95 * min(len(data), 4096)


def cuts(data: bytes):
    n = len(data)
    for name, at in (("cut-third", n // 3), ("cut-half", n // 2), ("cut-last-byte", n - 1)):
        if 0 < at < n:
            yield name, data[:at]


def wrong_tags(data: bytes):
    if len(data) >= 4:
        first = bytearray(data)
        first[0] ^= 0x20
        yield "wrong-first-byte", bytes(first)
        word = bytearray(data)
        for i in range(min(4, len(word))):
            word[i] = (word[i] + 1) & 0xFF
        yield "wrong-first-word", bytes(word)
    words = [m for m in re.finditer(rb"[A-Za-z_]{3,}", data[:4096])]
    if words:
        m = words[len(words) // 2]
        tag = bytearray(data)
        tag[m.start()] = ord("Q") if tag[m.start()] != ord("Q") else ord("Z")
        yield "wrong-name", bytes(tag)


def forged_binary(data: bytes):
    found = 0
    limit = min(len(data), 4096)
    for at in range(0, limit - 8, 4):
        (value,) = struct.unpack_from("<I", data, at)
        if not 1 <= value <= max(len(data) * 16, 4096):
            continue
        for width, huge in ((4, 0xFFFFFFF0), (8, 0x7FFFFFFFFFFFFFF0)):
            forged = bytearray(data)
            struct.pack_into("<I" if width == 4 else "<Q", forged, at, huge)
            yield f"forged-{width * 8}bit-at-{at}", bytes(forged)
        found += 1
        if found == MAX_FORGED_WORDS:
            return


def forged_text(data: bytes):
    numbers = list(re.finditer(rb"(?<![A-Za-z0-9_.])[0-9]+(?:\.[0-9]+)?", data))
    if not numbers:
        return
    picks = {numbers[0].start(): numbers[0], numbers[len(numbers) // 2].start(): numbers[len(numbers) // 2],
             numbers[-1].start(): numbers[-1]}
    for k, (_, m) in enumerate(sorted(picks.items())[:MAX_FORGED_NUMBERS]):
        replacement = HUGE_TEXT[k % len(HUGE_TEXT)]
        yield f"forged-number-{k}", data[: m.start()] + replacement + data[m.end():]
        replacement = HUGE_TEXT[(k + 2) % len(HUGE_TEXT)]
        yield f"forged-number-{k}b", data[: m.start()] + replacement + data[m.end():]


def seeds_of(folder: Path):
    files = sorted((p for p in folder.iterdir() if p.is_file() and not p.name.startswith("damaged")
                    and p.stat().st_size <= MAX_SEED), key=lambda p: (p.stat().st_size, p.name))
    if not files:
        return []
    chosen = {files[0], files[len(files) // 2], files[-1]}
    return sorted(chosen, key=lambda p: p.name)


def damage(folder: Path) -> int:
    written = 0
    for seed in seeds_of(folder):
        data = seed.read_bytes()
        variants = list(cuts(data)) + list(wrong_tags(data))
        variants += list(forged_text(data)) if is_text(data) else list(forged_binary(data))
        for how, bytes_ in variants:
            target = folder / f"damaged-{seed.name}-{how}"
            if bytes_ != data and not target.exists():
                target.write_bytes(bytes_)
                written += 1
    return written


def main() -> int:
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    for name in sys.argv[1:]:
        folder = Path(name)
        print(f"{folder}: {damage(folder)} damaged files written")
    return 0


if __name__ == "__main__":
    sys.exit(main())
