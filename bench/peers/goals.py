#!/usr/bin/python3
"""The verdict of each row of all.sh's table against the speed goal of its operation.

  goals.py < ROWS   (the topic scripts' rows; prints them with a ninth cell, then the notes)

An operation is the rows of one operation, input and thread count; its ratio is the smallest of its
rows' ratios (the faster peer). The goals, by the operation's name:
  - "... scaling ...": ours on N threads at least 5 times as fast as ours on one;
  - "renderer frame ..." or a peer that is a bare draw ("bare" in its name): ours within 1.5 times
    the bare draw's time on more than two cores and within 1.3 times on one or two (the ratio is the
    bare draw's time over ours);
  - "normals ...": at least 2 times as fast as the faster peer;
  - any other: at least 1.5 times as fast as the faster peer.
A goal needs the same result: an operation with a row whose check starts "**misses its bound**"
misses its goal whatever its speed. A row that brings a ninth cell of its own (a goal that is not a
ratio, such as a time to reach) keeps it; it counts as met when the cell starts with "meets".
"""
import collections
import re
import sys

MISSES_BOUND = "**misses its bound**"


def number(cell):
    m = re.match(r"\s*([0-9]+(?:\.[0-9]*)?)", cell)
    return float(m.group(1)) if m else None


def against_bare_draw(operation, peer):
    return operation.startswith("renderer frame") or "bare" in peer


def goal_of(operation, threads, peer=""):
    """(smallest ratio that meets, text) of an operation's goal."""
    if "scaling" in operation:
        return 5.0, "≥ 5× ours on 1 thread"
    if against_bare_draw(operation, peer):
        within = 1.3 if threads <= 2 else 1.5
        return 1.0 / within, f"within {within}× the bare draw"
    if operation.startswith("normals"):
        return 2.0, "≥ 2× the faster peer"
    return 1.5, "≥ 1.5× the faster peer"


def cells_of(row):
    return [c.strip() for c in row.strip().strip("|").split("|")]


def verdicts(rows):
    """The rows with their verdict cell, and one (key, met, text) per operation, in the rows' order."""
    groups = collections.OrderedDict()
    for row in rows:
        c = cells_of(row)
        groups.setdefault((c[0], c[1], c[2]), []).append(c)
    judged = {}
    for key, members in groups.items():
        own = [c[8] for c in members if len(c) > 8 and c[8]]
        if own:
            judged[key] = (all(v.startswith("meets") for v in own), "; ".join(own))
            continue
        bound, goal = goal_of(key[0], int(number(key[2]) or 0), members[0][4])
        ratios = [r for r in (number(c[6]) for c in members) if r is not None]
        if not ratios:
            judged[key] = (False, f"misses: no time to compare (goal {goal})")
        elif any(c[7].startswith(MISSES_BOUND) for c in members):
            judged[key] = (False, f"misses: a result misses its bound (goal {goal})")
        else:
            ratio = min(ratios)
            shown = f"{1.0 / ratio:.2f}× the bare draw" if against_bare_draw(key[0], members[0][4]) else f"{ratio:.2f}×"
            judged[key] = (ratio >= bound, f"{'meets' if ratio >= bound else 'misses'}: {shown} (goal {goal})")
    out = []
    for row in rows:
        c = cells_of(row)
        key = (c[0], c[1], c[2])
        text = c[8] if len(c) > 8 and c[8] else judged[key][1]
        out.append("| " + " | ".join(c[:8] + [text]) + " |")
    return out, [(key, met, text) for key, (met, text) in judged.items()]


def main():
    rows = [line.rstrip("\n") for line in sys.stdin if line.startswith("|")]
    table, operations = verdicts(rows)
    for row in table:
        print(row)
    print()
    met = sum(1 for _, ok, _ in operations if ok)
    print(f"- operations meeting their goal (an operation: its rows of one input and thread count): "
          f"{met} of {len(operations)}")
    missed = [f"{op} ({inp}, {threads} thread{'' if threads == '1' else 's'})"
              for (op, inp, threads), ok, _ in operations if not ok]
    if missed:
        print(f"- missing it: {'; '.join(missed)}")


if __name__ == "__main__":
    main()
