"""Rows of the closing table of scripts/bench.sh, written by the whole-system benchmarks.

Each row is one measure: what was measured (with its value), the reference measured in the same
run, their ratio, the target and whether it was met. Rows are appended as tab-separated lines to
the file named by $ZELTO_BENCH_TABLE; without it they are only printed. `print_table` lays the
file out as the closing table.
"""

import os
import sys


def row(measure, reference, ratio, target, met):
    """`met` None: a figure reported beside the targets, with none of its own."""
    verdict = "-" if met is None else "met" if met else "MISSED"
    line = "\t".join([measure, reference, f"{ratio:.2f}", target, verdict])
    print(f"  table: {line.replace(chr(9), ' | ')}")
    path = os.environ.get("ZELTO_BENCH_TABLE")
    if path:
        with open(path, "a", encoding="utf-8") as f:
            f.write(line + "\n")


def print_table(path):
    heads = ["measure", "reference", "ratio", "target", "met"]
    rows = []
    if os.path.exists(path):
        with open(path, encoding="utf-8") as f:
            rows = [line.rstrip("\n").split("\t") for line in f if line.strip()]
    rows = [r + [""] * (len(heads) - len(r)) for r in rows]
    widths = [max(len(x) for x in column) for column in zip(heads, *rows)]
    for r in [heads, ["-" * w for w in widths], *rows]:
        print("  ".join(x.ljust(w) for x, w in zip(r, widths)).rstrip())
    targets = [r for r in rows if r[4] != "-"]
    met = sum(1 for r in targets if r[4] == "met")
    failed = sum(1 for r in rows if r[4].startswith("FAILED"))
    print(f"{met} of {len(targets)} targets met" + (f", {failed} benchmarks failed" if failed else ""))
    for r in rows:
        if r[4] == "MISSED":
            print(f"missed: {r[0]} (ratio {r[2]}, target {r[3]})")


if __name__ == "__main__":
    print_table(sys.argv[1])
