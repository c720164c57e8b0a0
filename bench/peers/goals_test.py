#!/usr/bin/python3
"""Checks goals.py's verdicts on a table of rows as the topic scripts print them."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import goals  # noqa: E402


def row(op, inp, threads, ratio, check="ok", own=None, peer="peer"):
    cells = [op, inp, str(threads), "1.000", peer, "2.000", ratio, check] + ([own] if own else [])
    return "| " + " | ".join(cells) + " |"


class Verdicts(unittest.TestCase):
    def test_each_operation_is_judged_on_its_faster_peer_and_its_result(self):
        # (rows of one operation, whether it meets its goal, words its verdict must hold)
        cases = [
            ([row("sor", "room_1M", 1, "2.80×"), row("sor", "room_1M", 1, "4.00×")], True, "2.80×"),
            # The faster peer decides, though the other peer trails by more than the goal.
            ([row("normals", "room_1M_scan", 1, "1.96×"), row("normals", "room_1M_scan", 1, "2.40×")],
             False, "1.96× (goal ≥ 2×"),
            ([row("icp", "pair", 8, "4.40×"), row("icp", "pair", 8, "9.00×", "**misses its bound** (peer)")],
             False, "misses its bound"),
            ([row("Poisson depth 9", "room_1M", 1, "1.49")], False, "1.49×"),
            ([row("Poisson depth 9", "room_1M", 8, "1.50")], True, "1.50×"),
            ([row("renderer frame, 10 M points", "10M", 8, "0.70")], True, "1.43× the bare draw"),
            ([row("renderer frame, 10 M points", "10M", 2, "0.70")], False, "within 1.3×"),
            ([row("frame of 10 M points", "10M", 8, "0.60", peer="bare glDrawArrays")], False, "1.67× the bare draw"),
            ([row("supervoxels scaling 1 → 8 threads", "building_1M", 8, "1.37")], False, "≥ 5×"),
            ([row("supervoxels scaling 1 → 8 threads", "building_1M", 8, "5.10")], True, "5.10×"),
            ([row("mesh inspection", "1M", 1, "")], False, "no time"),
            ([row("time to full detail", "10M", 8, "", own="misses: 24.7 s (goal 10 s)")], False, "24.7 s"),
            ([row("time to full detail", "10M", 2, "", own="meets: 8.0 s (goal 10 s)")], True, "8.0 s"),
        ]
        for rows, met, words in cases:
            with self.subTest(rows=rows[0]):
                table, operations = goals.verdicts(rows)
                self.assertEqual(len(operations), 1)
                self.assertEqual(operations[0][1], met)
                for line in table:
                    verdict = goals.cells_of(line)[8]
                    self.assertTrue(verdict.startswith("meets" if met else "misses"), verdict)
                    self.assertIn(words, verdict)

    def test_thread_counts_and_inputs_are_operations_of_their_own(self):
        rows = [row("sor", "room_1M", 1, "1.20×"), row("sor", "room_1M", 8, "3.00×"),
                row("sor", "room_1M_scan", 8, "1.40×")]
        table, operations = goals.verdicts(rows)
        self.assertEqual([ok for _, ok, _ in operations], [False, True, False])
        self.assertEqual([goals.cells_of(t)[:8] for t in table], [goals.cells_of(r) for r in rows])


if __name__ == "__main__":
    unittest.main()
