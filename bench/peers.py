"""vantrosk-fleet --samples against the queries an analyst would write without it, in one run.

    python -m bench.peers [--scale 1.0] [--repeats 3]

On three Parquet tables of flight_id, timestamp and altitude, sorted by flight, each of
these whole commands runs in a new process, ``--repeats`` times, the four taking turns:
``vantrosk-fleet --samples TABLE -o OUT.jsonl --no-progress`` (default settings, the simple
method), the polars query (bench/peer_polars.py), the DuckDB query (bench/peer_duckdb.sql
through duckdb's Python API, bench/peer_duckdb.py) and a bare read of the table with
pyarrow. The level flights of the three tools (flight, start instant, altitude) must be the
same; the differences are reported with their first rows. For vantrosk-fleet alone, the time
from the process's start to the first result line on a table of about ``scale`` GB, and the
peak memory (ru_maxrss, and the VmHWM of each of its processes) at 10 M and 20 M rows.

The tables are generated once (service/generator.py, in parallel) and cached under
build/bench/peers/; ``--scale`` multiplies every table's flights (0.1 for a quick run).
Writes bench/peers.md and its section of BENCHMARKS.md ("## Tables against the peers")."""

from __future__ import annotations

import argparse
import gzip
import json
import os
import random
import signal
import statistics
import sys
import time
from concurrent.futures import ProcessPoolExecutor
from datetime import UTC, datetime, timedelta
from pathlib import Path

from bench.fleet_common import FLIGHTS, REPO_ROOT, ROWS, GrowingOutput, generate, update_benchmarks
from bench.report import machine
from bench.tables import _session_peaks, write_table

TITLE = "## Tables against the peers"
WORK = REPO_ROOT / "build" / "bench" / "peers"
SHORT_FLIGHTS = WORK / "short-flights"
SECTION = REPO_ROOT / "bench" / "peers.md"
PYTHON = sys.executable
FLEET = str(Path(sys.executable).parent / "vantrosk-fleet")
BENCH = Path(__file__).resolve().parent
BARE_READ = "import sys, pyarrow.parquet as pq; pq.ParquetFile(sys.argv[1]).read()"
TOOLS = ("vantrosk-fleet", "polars", "DuckDB", "bare read")
PEERS = ("polars", "DuckDB")
# The fleet's share of the faster peer's time it is to reach, per table; and of the bare read's.
PEER_TARGETS = {"1": 0.5, "2": 0.5, "3": 0.75}
BARE_TARGET = 1.5
SHOWN_DIFFERENCES = 5
EPOCH = datetime(1970, 1, 1, tzinfo=UTC)


# Tables


def short_flight_options(fid: int) -> dict:
    """Rows (30 to 2,000) and spikes (0 to 2) of short flight ``fid``, the same on every run."""
    rng = random.Random(f"short-{fid}")
    return {"rows": rng.randint(30, 2000), "spikes": rng.randint(0, 2)}


def _write_short_flight(fid: int) -> None:
    from service import flight_json

    path = SHORT_FLIGHTS / f"{fid}-synthetic.json.gz"
    if not path.exists():
        partial = path.with_name(path.name + ".partial")
        partial.write_bytes(gzip.compress(flight_json(fid, **short_flight_options(fid)), compresslevel=1))
        partial.rename(path)


def repeated_table(source: Path, times: int, path: Path) -> Path:
    """``source`` (sorted by flight) written ``times`` times one after the other, each copy's flight
    ids moved past the last copy's, so the file stays sorted by flight; kept once written."""
    import pyarrow.compute as pc
    import pyarrow.parquet as pq

    if path.exists():
        return path
    table = pq.ParquetFile(source)
    step = pc.max(pq.read_table(source, columns=["flight_id"])["flight_id"]).as_py() + 1
    partial = path.with_name(path.name + ".partial")
    with pq.ParquetWriter(partial, table.schema_arrow) as writer:
        for copy in range(times):
            for group in range(table.num_row_groups):
                rows = table.read_row_group(group)
                ids = pc.add(rows["flight_id"], copy * step)
                writer.write_table(rows.set_column(0, "flight_id", ids), row_group_size=1_000_000)
    partial.rename(path)
    return path


def build_tables(scale: float) -> dict:
    """The measured tables: {name: (path, flights, description)}, and the latency and memory tables."""
    long_1, long_2, short = (max(1, round(n * scale)) for n in (600, 2800, 1200))
    generate(long_2)
    SHORT_FLIGHTS.mkdir(parents=True, exist_ok=True)
    with ProcessPoolExecutor() as pool:
        list(pool.map(_write_short_flight, range(short), chunksize=16))
    long_files = [FLIGHTS / f"{fid}-synthetic.json.gz" for fid in range(long_2)]
    order = "flight_id, timestamp"  # no two samples of a flight share a timestamp
    tables = {
        "1": (write_table(long_files[:long_1], WORK / f"long-{long_1}.parquet", order), long_1,
              f"{long_1:,} flights of {ROWS:,} samples"),
        "2": (write_table(long_files[:long_2], WORK / f"long-{long_2}.parquet", order), long_2,
              f"{long_2:,} flights of {ROWS:,} samples"),
        "3": (write_table([SHORT_FLIGHTS / f"{fid}-synthetic.json.gz" for fid in range(short)],
                          WORK / f"short-{short}.parquet", order), short,
              f"{short:,} short flights of 30 to 2,000 samples, 0 to 2 spikes each"),
    }  # fmt: skip
    # 20 M rows, and about scale GB: table 2 repeated under new flight ids (a row takes the bytes it takes
    # there); written from table 2 a row group at a time, where DuckDB's sort of as many trace files
    # would take gigabytes.
    source = tables["2"][0]
    twice = repeated_table(source, 2, WORK / f"long-{long_2}-x2.parquet")
    copies = max(1, round(scale * 1e9 / source.stat().st_size))
    large = repeated_table(source, copies, WORK / f"long-{long_2}-x{copies}.parquet")
    return {"tables": tables, "memory": [(tables["2"][0], long_2), (twice, 2 * long_2)],
            "large": (large, copies * long_2, copies)}  # fmt: skip


def parquet_rows(path: Path) -> int:
    import pyarrow.parquet as pq

    return pq.ParquetFile(path).metadata.num_rows


# Runs


def command(tool: str, table: Path, out: Path) -> list[str]:
    return {
        "vantrosk-fleet": [FLEET, "--samples", str(table), "-o", str(out), "--no-progress"],
        "polars": [PYTHON, str(BENCH / "peer_polars.py"), str(table), str(out)],
        "DuckDB": [PYTHON, str(BENCH / "peer_duckdb.py"), str(table), str(out)],
        "bare read": [PYTHON, "-c", BARE_READ, str(table)],
    }[tool]


def output_of(tool: str) -> Path:
    return WORK / ("out-fleet.jsonl" if tool == "vantrosk-fleet" else f"out-{tool.split()[0].lower()}.csv")


def run(args: list[str], out: Path | None, watch: str = "") -> dict:
    """One command in a new process (and session) from start to exit: its wall-clock seconds and
    ru_maxrss. ``watch`` "memory" also samples the VmHWM of each process of its session every
    0.1 s; "first" waits for the first line of ``out`` and then ends the session."""
    if out is not None:
        out.unlink(missing_ok=True)
    log = WORK / "stderr.txt"
    with open(log, "wb") as stderr:
        start = time.perf_counter()
        process = os.posix_spawn(args[0], args, os.environ, setsid=True, file_actions=[
            (os.POSIX_SPAWN_OPEN, 0, os.devnull, os.O_RDONLY, 0),
            (os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0),
            (os.POSIX_SPAWN_DUP2, stderr.fileno(), 2),
        ])  # fmt: skip
    peaks: dict[int, int] = {}
    growing = GrowingOutput(out) if watch == "first" and out is not None else None
    first = None
    while True:
        pid, status, usage = os.wait4(process, os.WNOHANG if watch else 0)
        if pid:
            break
        if watch == "memory":
            for child, peak in _session_peaks(process).items():
                peaks[child] = max(peaks.get(child, 0), peak)
            time.sleep(0.1)
        elif growing is not None:
            if first is None and growing.lines():
                first = time.perf_counter() - start
                os.killpg(process, signal.SIGTERM)  # the rest of the table is not what is measured
            time.sleep(0.01)
    wall = time.perf_counter() - start
    if growing is not None and first is None and growing.lines():
        first = wall  # done between two looks: the whole run is the bound
        _end_session(process)
    code = os.waitstatus_to_exitcode(status)
    if code != 0 and first is None:
        raise SystemExit(f"{' '.join(args)} failed ({code}): {log.read_text()[-2000:]}")
    if first is not None:
        _end_session(process)  # the workers, which end when they see their parent gone
    result = {"wall": wall, "maxrss_mb": usage.ru_maxrss / 1024, "stderr": log.read_text().strip()}
    if watch == "memory":
        own = peaks.pop(process, 0)
        result.update(parent_mb=own / 1024, worker_mb=max(peaks.values(), default=0) / 1024,
                      sum_mb=(own + sum(peaks.values())) / 1024, processes=1 + len(peaks))  # fmt: skip
    if first is not None:
        result["first_result_s"] = first
    return result


def _end_session(session: int) -> None:
    """Wait (at most 30 s) until no process of the stopped command's session is left."""
    deadline = time.monotonic() + 30
    while _session_peaks(session) and time.monotonic() < deadline:
        time.sleep(0.05)
    if _session_peaks(session):
        os.killpg(session, signal.SIGKILL)


def spread(values: list[float]) -> dict:
    return {"median": statistics.median(values), "min": min(values), "max": max(values), "runs": values}


# Level flights of each tool


def _micros(text: str) -> int:
    return (datetime.fromisoformat(text) - EPOCH) // timedelta(microseconds=1)


def fleet_levels(path: Path) -> tuple[set, int]:
    """(flight, start in microseconds since the epoch, altitude) of each level flight in the
    fleet's JSON lines, and the number of flights that failed."""
    levels, failed = set(), 0
    with open(path) as lines:
        for line in lines:
            result = json.loads(line)
            failed += result["error"] is not None
            for level in result["level_flights"]:
                levels.add((int(result["fid"]), _micros(level["start"]), int(level["altitude"])))
    return levels, failed


def peer_levels(path: Path) -> set:
    """The same triples from a peer's CSV (flight_id, start, end, level)."""
    import csv

    with open(path, newline="") as handle:
        rows = csv.DictReader(handle)
        return {(int(row["flight_id"]), _micros(row["start"]), int(float(row["level"]))) for row in rows}


def _shown(row: tuple) -> str:
    fid, start, altitude = row
    return f"({fid}, {(EPOCH + timedelta(microseconds=start)).isoformat()}, {altitude})"


def compare(levels: dict[str, set]) -> dict:
    """Each peer's level flights against the fleet's: how many agree, and the first rows that
    only one side has."""
    fleet = levels["vantrosk-fleet"]
    out = {}
    for peer in PEERS:
        only_fleet, only_peer = sorted(fleet - levels[peer]), sorted(levels[peer] - fleet)
        out[peer] = {
            "common": len(fleet & levels[peer]), "only_fleet": len(only_fleet), "only_peer": len(only_peer),
            "first_only_fleet": [_shown(r) for r in only_fleet[:SHOWN_DIFFERENCES]],
            "first_only_peer": [_shown(r) for r in only_peer[:SHOWN_DIFFERENCES]],
        }  # fmt: skip
    return out


# Report


def _s(seconds: float) -> str:
    return f"{seconds:.2f} s" if seconds < 10 else f"{seconds:.1f} s"


def _cell(times: dict) -> str:
    return f"{_s(times['median'])} ({times['min']:.2f} to {times['max']:.2f})"


def render(data: dict) -> str:
    lines = [
        TITLE,
        "",
        f"`python -m bench.peers` (`make bench-peers`, part of `make bench`) on {data['machine']}; Python "
        f"{data['python']}, polars {data['versions']['polars']}, DuckDB {data['versions']['duckdb']}, pyarrow "
        f"{data['versions']['pyarrow']}. Scale {data['scale']:g}. Load average (1 min) {data['load'][0]:.1f} at the "
        f"start, {data['load'][1]:.1f} at the end: the cores are shared with other work, and every tool here "
        "uses all of them, so the figures carry that noise.",
        "",
        "Each cell is the median wall-clock time of one whole command in a new process, start to exit, over "
        f"{data['repeats']} runs (min to max in brackets); the four commands take turns, after one untimed "
        "read of the table, so the file is in the page cache for all. vantrosk-fleet: `vantrosk-fleet --samples "
        "TABLE -o OUT.jsonl --no-progress` (the simple method with its default settings, one worker per usable "
        "core); polars and DuckDB: the analyst's query of the same level flights, from `bench/peer_polars.py` and "
        "`bench/peer_duckdb.sql` (run by `bench/peer_duckdb.py`), each writing CSV; bare read: `python -c "
        '"import pyarrow.parquet as pq; pq.ParquetFile(path).read()"`. Tables: Parquet sorted by flight, columns '
        "flight_id int64, timestamp timestamp[us, UTC], altitude float64, no missing altitude, no repeated "
        "timestamp, from the sample service's generator: its flights sample every 1 to 10 s (drawn per flight, "
        "jittered by a second), so 3,600 samples span 1 to 10 hours; three spikes in each flight of tables 1 and 2.",
        "",
        "| table | rows | vantrosk-fleet | polars | DuckDB | bare read | fleet / faster peer | fleet / bare read |",
        "|---|--:|--:|--:|--:|--:|--:|--:|",
    ]
    for name, table in data["tables"].items():
        t = table["times"]
        faster = min(t[peer]["median"] for peer in PEERS)
        lines.append(
            f"| {name}: {table['description']} | {table['rows']:,} | "
            + " | ".join(_cell(t[tool]) for tool in TOOLS)
            + f" | {t['vantrosk-fleet']['median'] / faster:.2f}x | "
            f"{t['vantrosk-fleet']['median'] / t['bare read']['median']:.2f}x |"
        )
    lines += ["", "Targets (the fleet's median against the faster peer's, and against the bare read's):", ""]
    for name, table in data["tables"].items():
        t = table["times"]
        peer_ratio = t["vantrosk-fleet"]["median"] / min(t[peer]["median"] for peer in PEERS)
        bare_ratio = t["vantrosk-fleet"]["median"] / t["bare read"]["median"]
        lines.append(
            f"- table {name}: {peer_ratio:.2f}x the faster peer against at most {PEER_TARGETS[name]}x "
            f"({'met' if peer_ratio <= PEER_TARGETS[name] else '**not met**'}); {bare_ratio:.2f}x the bare read "
            f"against at most {BARE_TARGET}x ({'met' if bare_ratio <= BARE_TARGET else '**not met**'})."
        )
    lines += ["", "Same level flights (flight, start instant, altitude; the fleet's against each peer's):", ""]
    for name, table in data["tables"].items():
        failed = table["fleet_failed"]
        for peer, c in table["agreement"].items():
            if not c["only_fleet"] and not c["only_peer"]:
                lines.append(f"- table {name}, {peer}: the same {c['common']:,} level flights.")
                continue
            lines.append(
                f"- table {name}, {peer}: **{c['only_fleet'] + c['only_peer']:,} differ** ({c['common']:,} in both, "
                f"{c['only_fleet']:,} only in the fleet's, {c['only_peer']:,} only in {peer}'s)."
            )
            if c["first_only_fleet"]:
                lines.append(f"  First only in the fleet's: {', '.join(c['first_only_fleet'])}.")
            if c["first_only_peer"]:
                lines.append(f"  First only in {peer}'s: {', '.join(c['first_only_peer'])}.")
        if failed:
            lines.append(f"- table {name}: **{failed:,} flights failed** in the fleet's output.")
    latency, large = data["latency"], data["large"]
    lines += [
        "",
        f"First result, vantrosk-fleet alone: on a Parquet table of {large['bytes'] / 1e9:.2f} GB sorted by flight "
        f"({large['rows']:,} rows, {large['flights']:,} flights: table 2 written {large['copies']} times under new "
        f"flight ids), from the process's start to the first line in its output (read as it grows, every 10 ms; "
        f"the command is then stopped): median {_s(latency['median'])} over {len(latency['runs'])} runs (min "
        f"{latency['min']:.2f} s, max {latency['max']:.2f} s).",
        "",
        "Peak memory, vantrosk-fleet alone, one run each: ru_maxrss of the command's process as `wait4` gives it "
        "(its own peak, or that of a descendant it waited for, whichever is larger), and the high-water mark "
        "(VmHWM) of each process of its session, read every 0.1 s. The larger table is table 2 written twice under "
        "new flight ids.",
        "",
        "| rows | flights | wall clock | ru_maxrss | command's process (VmHWM) | largest worker | sum over processes |",
        "|--:|--:|--:|--:|--:|--:|--:|",
    ]
    for m in data["memory"]:
        lines.append(f"| {m['rows']:,} | {m['flights']:,} | {_s(m['wall'])} | {m['maxrss_mb']:,.0f} MB | "
                     f"{m['parent_mb']:,.0f} MB | {m['worker_mb']:,.0f} MB | {m['sum_mb']:,.0f} MB "
                     f"({m['processes']} processes) |")  # fmt: skip
    summaries = [t["fleet_summary"] for t in data["tables"].values()]
    lines += ["", "Summary lines of the fleet's last run on each table: " + "; ".join(f"`{s}`" for s in summaries), ""]
    return "\n".join(lines)


def measure_table(path: Path, repeats: int) -> dict:
    run(command("bare read", path, output_of("bare read")), None)  # the page cache, for every tool alike
    times: dict[str, list[float]] = {tool: [] for tool in TOOLS}
    summary = ""
    for _ in range(repeats):
        for tool in TOOLS:
            out = output_of(tool) if tool != "bare read" else None
            done = run(command(tool, path, output_of(tool)), out)
            times[tool].append(done["wall"])
            if tool == "vantrosk-fleet":
                summary = done["stderr"].splitlines()[-1] if done["stderr"] else ""
    fleet, failed = fleet_levels(output_of("vantrosk-fleet"))
    levels = {"vantrosk-fleet": fleet, **{peer: peer_levels(output_of(peer)) for peer in PEERS}}
    return {"times": {tool: spread(v) for tool, v in times.items()}, "agreement": compare(levels),
            "fleet_failed": failed, "fleet_summary": summary}  # fmt: skip


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="python -m bench.peers", description=__doc__.splitlines()[0])
    parser.add_argument("--scale", type=float, default=1.0, help="share of each table's flights (default: 1)")
    parser.add_argument("--repeats", type=int, default=3, help="runs of each command on each table (default: 3)")
    args = parser.parse_args(argv)
    if not args.scale > 0 or args.repeats < 1:
        parser.error("--scale must be above 0 and --repeats at least 1")
    import duckdb
    import polars
    import pyarrow

    WORK.mkdir(parents=True, exist_ok=True)
    started = time.perf_counter()
    built = build_tables(args.scale)
    print(f"tables ready in {time.perf_counter() - started:.0f} s", flush=True)
    data = {
        "machine": machine(), "python": sys.version.split()[0], "scale": args.scale, "repeats": args.repeats,
        "versions": {"polars": polars.__version__, "duckdb": duckdb.__version__, "pyarrow": pyarrow.__version__},
        "load": [os.getloadavg()[0]], "tables": {},
    }  # fmt: skip
    for name, (path, flights, description) in built["tables"].items():
        data["tables"][name] = {"path": str(path), "flights": flights, "rows": parquet_rows(path),
                                "description": description, **measure_table(path, args.repeats)}  # fmt: skip
        (WORK / "peers.json").write_text(json.dumps(data, indent=1))  # what a run cut off has measured
        print(f"table {name} measured", flush=True)
    large, flights, copies = built["large"]
    out = output_of("vantrosk-fleet")
    run(command("bare read", large, out), None)
    first = [run(command("vantrosk-fleet", large, out), out, watch="first")["first_result_s"]
             for _ in range(args.repeats)]  # fmt: skip
    data["latency"] = spread(first)
    data["large"] = {"path": str(large), "bytes": large.stat().st_size, "rows": parquet_rows(large),
                     "flights": flights, "copies": copies}  # fmt: skip
    data["memory"] = []
    for path, flights in built["memory"]:
        done = run(command("vantrosk-fleet", path, out), out, watch="memory")
        data["memory"].append({"rows": parquet_rows(path), "flights": flights, **done})
    data["load"].append(os.getloadavg()[0])
    data["seconds"] = time.perf_counter() - started
    (WORK / "peers.json").write_text(json.dumps(data, indent=1))
    section = render(data)
    SECTION.write_text(section)
    update_benchmarks(section, title=TITLE, before="## Findings")
    print(section)
    print(f"bench.peers took {data['seconds']:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
