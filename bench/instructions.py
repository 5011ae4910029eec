"""Instruction counts of one stage, extension against baseline, under callgrind.

    python -m bench.instructions STAGE ROWS [CALLS] [AGAINST]

AGAINST is "baseline" (the plain-Python baseline, by default) or "library"
(the extension on its library path, for the stages with a native one).

Immune to the machine's load, unlike wall-clock time. Runs one process
under `valgrind --tool=callgrind --instr-atstart=no` per implementation;
the process switches collection on around CALLS calls of the stage (after
one warm-up call) with callgrind_control, and the totals are compared. Also
prints how many of the extension's instructions were spent in its own shared
object (the rest is CPython, pandas, numpy and the rest).
Not part of `make bench`: it takes minutes, and needs valgrind.
"""

from __future__ import annotations

import os
import pathlib
import re
import subprocess
import sys

from bench.conftest import Services
from bench.inputs import REPO_ROOT, synthetic_flight

CHILD = """
import os, subprocess, sys
sys.path.insert(0, {repo!r})
from bench.calls import stage_call
from bench.inputs import synthetic_flight
call = stage_call({impl!r}, {stage!r}, synthetic_flight({rows}), {base_url!r})
call()
subprocess.run(["callgrind_control", "-i", "on", str(os.getpid())], check=True, capture_output=True)
for _ in range({calls}):
    call()
subprocess.run(["callgrind_control", "-i", "off", str(os.getpid())], check=True, capture_output=True)
"""


def measure(impl, stage, rows, calls, folder, base_url):
    out = pathlib.Path(folder) / f"callgrind.{impl}"
    program = CHILD.format(repo=str(REPO_ROOT), impl=impl, stage=stage, rows=rows, calls=calls, base_url=base_url)
    subprocess.run(
        [
            "valgrind",
            "--tool=callgrind",
            "--instr-atstart=no",
            f"--callgrind-out-file={out}",
            sys.executable,
            "-c",
            program,
        ],
        check=True,
        capture_output=True,
        env={**os.environ, "PYTHONHASHSEED": "0"},
    )
    annotated = subprocess.run(
        ["callgrind_annotate", "--inclusive=no", "--threshold=100", str(out)],
        check=True,
        capture_output=True,
        text=True,
    ).stdout
    total = own = 0
    for line in annotated.splitlines():
        match = re.match(r"\s*([\d,]+)\s+(?:\([^)]*\)\s+)?(\S.*)$", line)
        if not match:
            continue
        count = int(match.group(1).replace(",", ""))
        if "PROGRAM TOTALS" in line:
            total = count
        elif "quelmar" in match.group(2) and "[" in match.group(2):
            own += count
    return total, own


def main(argv):
    stage, rows = argv[0], int(argv[1])
    calls = int(argv[2]) if len(argv) > 2 else 10
    against = argv[3] if len(argv) > 3 else "baseline"
    folder = REPO_ROOT / "build" / "bench" / "callgrind" / f"{stage}-{rows}"
    folder.mkdir(parents=True, exist_ok=True)
    services = Services()
    try:
        # The service runs outside valgrind: only the client is counted.
        base_url = services.base_url(synthetic_flight(rows)) if stage in ("fetch_data", "analyze_flight") else None
        module_total, module_own = measure("module", stage, rows, calls, folder, base_url)
        baseline_total, _ = measure(against, stage, rows, calls, folder, base_url)
    finally:
        services.close()
    per = lambda n: n / calls  # noqa: E731
    print(f"{stage} on {rows:,} rows, instructions per call:")
    print(f"  extension {per(module_total):,.0f} (of which in its own shared object {per(module_own):,.0f})")
    print(f"  {against:9s} {per(baseline_total):,.0f}")
    print(f"  difference {per(module_total - baseline_total):+,.0f} ({module_total / baseline_total:.4f})")
    print(f"  profiles: {folder}/callgrind.module, callgrind.{against}")


if __name__ == "__main__":
    main(sys.argv[1:])
