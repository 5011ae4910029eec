"""Flights from one table against the same flights as trace files, with peak memory.

    python -m bench.tables [--flights 10000]

The synthetic one-hour flights of bench.fleet (3,600 samples each, trace files under
build/bench/fleet-flights) are put into one Parquet file sorted by time, so the rows of
all flights interleave (not ordered by flight), and a second one ordered by flight. Then
``vantrosk-fleet --samples`` reads each table and ``vantrosk-fleet --traces`` the trace
files, one after the other on the same machine. While each runs, the peak resident memory
(VmHWM) of the command's process and of every other process of its session (the workers)
is read from /proc.
Writes bench/tables.md and its section of BENCHMARKS.md ("## Fleet from a table")."""

from __future__ import annotations

import argparse
import json
import os
import subprocess
import sys
import time
from pathlib import Path

from bench.fleet_common import FLIGHTS, REPO_ROOT, RESULTS, ROWS, GrowingOutput, generate, update_benchmarks

TABLES = REPO_ROOT / "build" / "bench" / "tables"
SECTION = REPO_ROOT / "bench" / "tables.md"
PYTHON = sys.executable
PARENT_BOUND_MB = 1024  # what the parent's peak must stay under, whatever the table's size


def build_tables(count: int) -> tuple[Path, Path]:
    """One Parquet file of every flight's samples sorted by time (then flight), and one ordered by flight."""
    files = [FLIGHTS / f"{fid}-synthetic.json.gz" for fid in range(count)]
    by_time, by_flight = TABLES / f"adsb-{count}-by-time.parquet", TABLES / f"adsb-{count}-by-flight.parquet"
    write_table(files, by_time, "timestamp, flight_id")
    write_table(files, by_flight, "flight_id, place")
    return by_time, by_flight


def write_table(files: list[Path], path: Path, order: str) -> Path:
    """The trace files ``{fid}-synthetic.json.gz`` as one Parquet file of flight_id, timestamp and
    altitude, rows in ``order`` (``place`` is a row's place in its file); kept once written."""
    import duckdb

    if path.exists():
        return path
    path.parent.mkdir(parents=True, exist_ok=True)
    partial = path.with_name(path.name + ".partial")  # a run cut off leaves no table that looks whole
    con = duckdb.connect(config={"memory_limit": "4GB", "temp_directory": str(path.parent / "spill")})
    con.execute("SET enable_progress_bar = false")
    select = (
        "SELECT CAST(regexp_extract(filename, '([0-9]+)-synthetic', 1) AS BIGINT) AS flight_id, "
        "CAST(time AS TIMESTAMPTZ) AS timestamp, CAST(value AS DOUBLE) AS altitude, ordinality AS place "
        "FROM read_json($files, filename = true, columns = {'time': 'VARCHAR', 'value': 'DOUBLE'}) WITH ORDINALITY"
    )
    con.sql(f"COPY (SELECT flight_id, timestamp, altitude FROM ({select}) ORDER BY {order}) TO $out "
            "(FORMAT parquet, ROW_GROUP_SIZE 1000000)",
            params={"files": [str(f) for f in files], "out": str(partial)})  # fmt: skip
    con.close()
    partial.rename(path)
    return path


def _session_peaks(session: int) -> dict[int, int]:
    """VmHWM in KiB of every live process of the session."""
    peaks = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            if int(fields[3]) != session:  # the session id, after state, ppid, pgrp
                continue
            with open(f"/proc/{entry}/status") as status:
                for line in status:
                    if line.startswith("VmHWM:"):
                        peaks[int(entry)] = int(line.split()[1])
        except (OSError, IndexError, ValueError):
            continue
    return peaks


def run(args: list[str], count: int) -> dict:
    output = TABLES / "out.jsonl"
    output.unlink(missing_ok=True)
    start = time.perf_counter()
    process = subprocess.Popen(
        [PYTHON, "-m", "vantrosk.fleet", *args, "-o", str(output), "--no-progress"],
        stderr=subprocess.PIPE, text=True, start_new_session=True,
    )  # fmt: skip
    peaks: dict[int, int] = {}
    first = tenth = last = None
    polls = 0
    growing = GrowingOutput(output)
    while process.poll() is None:
        if polls % 5 == 0:  # memory every 0.1 s; the output, for its timings, five times as often
            for pid, peak in _session_peaks(process.pid).items():
                peaks[pid] = max(peaks.get(pid, 0), peak)
        polls += 1
        lines = growing.lines()
        if lines:
            now = time.perf_counter()
            if first is None:
                first = now - start
            if lines >= count // 10 and tenth is None:
                tenth = (lines, now)
            if lines == count and last is None:
                last = now
        time.sleep(0.02)
    wall = time.perf_counter() - start
    # Sustained, as for the service: from the first tenth to the last result written,
    # start-up (the workers' imports, the table's check or sort) and exit left out.
    if tenth is None or last is None or last <= tenth[1]:
        sustained = count / wall
    else:
        sustained = (count - tenth[0]) / (last - tenth[1])
    stderr = process.stderr.read()
    if process.returncode != 0:
        raise SystemExit(f"vantrosk-fleet {' '.join(args)} failed ({process.returncode}): {stderr}")
    parent = peaks.pop(process.pid, 0)
    return {
        "wall": wall, "rate": count / wall, "sustained": sustained, "first_result_s": first,
        "first_tenth_s": None if tenth is None else tenth[1] - start, "summary": stderr.strip().splitlines()[-1],
        "parent_mb": parent / 1024, "worker_mb": max(peaks.values(), default=0) / 1024, "processes": len(peaks),
    }  # fmt: skip


def loop_rates() -> dict | None:
    """The simple method's one-process loop rates (flights/s) of the bench.fleet run that
    called this one, on the native paths and on the library path; None without one."""
    try:
        loops = json.loads(RESULTS.read_text())["methods"]["simple"]
        return {path: loops[key]["count"] / loops[key]["seconds"]
                for path, key in (("native", "loop"), ("library", "library_loop"))}  # fmt: skip
    except (OSError, KeyError, ValueError):
        return None


def decoded_size_mb(path: Path) -> dict:
    """The table's size once decoded: as Arrow in memory, and as the pandas DataFrame ``read_parquet`` gives."""
    code = (
        "import sys, pyarrow.parquet as pq; t = pq.read_table(sys.argv[1]); "
        "print(t.nbytes / 2**20, t.to_pandas().memory_usage(deep=True).sum() / 2**20, t.num_rows)"
    )
    done = subprocess.run([PYTHON, "-c", code, str(path)], capture_output=True, text=True, check=True)
    arrow, pandas, rows = done.stdout.split()
    return {"arrow_mb": float(arrow), "pandas_mb": float(pandas), "rows": int(rows)}


def render(data: dict) -> str:
    count, cores = data["flights"], data["cores"]
    size = data["decoded"]
    lines = [
        "## Fleet from a table",
        "",
        f"`python -m bench.tables` (part of `make bench-fleet`) on {cores} usable cores: {count:,} synthetic one-hour "
        f"flights ({ROWS:,} samples at 1 Hz each, {size['rows']:,} rows) with the simple method, one worker per "
        f"core. The table is one Parquet file of columns flight_id, timestamp, altitude; decoded it takes "
        f"{size['arrow_mb']:,.0f} MB as Arrow and {size['pandas_mb']:,.0f} MB as the pandas DataFrame that "
        f"`read_parquet` gives. Load average (1 min) {data['load'][0]:.1f} at the start, {data['load'][1]:.1f} at "
        "the end. Peak memory is each process's high-water mark (VmHWM).",
        "",
        "| input | flights/s (wall clock) | sustained (first tenth to last result) | vs Python loop | vs loop on "
        "the library path | first result after | parent peak | worker peak (largest) |",
        "|---|---|---|---|---|---|---|---|",
    ]
    loops = data.get("loops")
    labels = {
        "by_time": "`--samples`, one Parquet file sorted by time (DuckDB sorts it by flight)",
        "by_flight": "`--samples`, one Parquet file ordered by flight (the workers read their flights' rows)",
        "traces": f"`--traces`, {count:,} `.json.gz` trace files of the same flights",
    }
    for name, label in labels.items():
        r = data["runs"][name]
        versus = (f"{r['sustained'] / loops['native']:.1f}x | {r['sustained'] / loops['library']:.1f}x" if loops
                  else "| ")  # fmt: skip
        lines.append(f"| {label} | {r['rate']:.1f} | {r['sustained']:.1f} | {versus} | {r['first_result_s']:.1f} s | "
                     f"{r['parent_mb']:,.0f} MB | {r['worker_mb']:,.0f} MB |")  # fmt: skip
    by_time = data["runs"]["by_time"]
    met = "met" if by_time["parent_mb"] < PARENT_BOUND_MB else "**not met**"
    ratio = data["runs"]["by_time"]["rate"] / data["runs"]["traces"]["rate"]
    by_flight = data["runs"]["by_flight"]["sustained"]
    lines += [
        "",
        f"- The table ordered by flight, sustained: {by_flight:,.0f} flights/s against a target of 2,500 "
        f"({'met' if by_flight >= 2500 else '**not met**'}); the wall-clock figure also carries the start-up "
        "(the workers' fork server imports what the engine's flights need before the first flight) and the exit.",
        "- The loops: one process over `analyze_flight` on the same synthetic flights from the sample service, "
        "measured by `bench.fleet` in the same `make bench-fleet` run (on the native paths, and on the library "
        "path with the native paths declined)."
        if loops
        else "- No loop figures: run through `make bench-fleet`.",
        f"- A table not ordered by flight: parent peak {by_time['parent_mb']:,.0f} MB against a bound of "
        f"{PARENT_BOUND_MB:,} MB ({met}); DuckDB sorts within 256 MB and spills the rest to a temporary folder, "
        "so the parent's peak does not grow with the table.",
        f"- Throughput from the time-sorted table is {ratio:.2f}x that of the trace files "
        f"({'at least' if ratio >= 1 else '**below**'} the traces'); the first result waits for the sort.",
        "",
        "Summary lines: " + "; ".join(f"`{r['summary']}`" for r in data["runs"].values()),
        "",
    ]
    return "\n".join(lines)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="python -m bench.tables", description=__doc__.splitlines()[0])
    parser.add_argument("--flights", type=int, default=10_000)
    args = parser.parse_args(argv)
    generate(args.flights)
    by_time, by_flight = build_tables(args.flights)
    data = {"flights": args.flights, "cores": len(os.sched_getaffinity(0)), "load": [os.getloadavg()[0]], "runs": {}}
    data["decoded"] = decoded_size_mb(by_time)
    data["loops"] = loop_rates()
    data["runs"]["by_time"] = run(["--samples", str(by_time)], args.flights)
    data["runs"]["by_flight"] = run(["--samples", str(by_flight)], args.flights)
    traces = [str(FLIGHTS / f"{fid}-synthetic.json.gz") for fid in range(args.flights)]
    data["runs"]["traces"] = run(["--traces", *traces], args.flights)
    data["load"].append(os.getloadavg()[0])
    (TABLES / "tables.json").write_text(json.dumps(data, indent=1))
    section = render(data)
    SECTION.write_text(section)
    update_benchmarks(section, title="## Fleet from a table")
    print(section)
    return 0


if __name__ == "__main__":
    sys.exit(main())
