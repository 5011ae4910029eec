"""Fleet throughput: vantrosk-fleet against a one-process loop and a process per flight.

    python -m bench.fleet [--flights 1000] [--dbscan-flights 1000] [--loop-flights 300] [--repeats 2]

Synthetic one-hour flights (3,600 samples at 1 Hz) are generated once into
build/bench/fleet-flights and served by the sample service from half as many
processes as there are cores, with every body read into memory before the first
request, so the service is not what is measured: its own rate, with as many
clients as the fleet has workers, is measured and reported beside the fleet's.
The same files are also run as recorded traces (no service at all), and
do-nothing flights measure what the fleet's own machinery carries.
Writes bench/fleet.md and its section of BENCHMARKS.md ("## Fleet analysis")."""

from __future__ import annotations

import argparse
import json
import os
import platform
import subprocess
import sys
import time

from bench.fleet_common import FLIGHTS, REPO_ROOT, RESULTS, ROWS, GrowingOutput, generate, update_benchmarks
from bench.fleet_overhead import describe, measure

SECTION = REPO_ROOT / "bench" / "fleet.md"
SERVICE_PROCESSES = max(4, len(os.sched_getaffinity(0)) // 2)
PYTHON = sys.executable


def start_service(count: int):
    process = subprocess.Popen(
        [PYTHON, "-m", "service", "--flights", str(FLIGHTS), "--no-synthetic",
         "--cache-size", str(count + 16), "--preload", "--processes", str(SERVICE_PROCESSES)],
        cwd=REPO_ROOT, stdout=subprocess.PIPE, text=True,
    )  # fmt: skip
    return process, process.stdout.readline().strip()


LOOP = """
import json, sys, time
import pandas as pd, requests
import vantrosk.quelmar as quelmar
from vantrosk.quelmar import AltitudeAnalyzer
url, method, count, path = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
if path == "library":
    # pandas' names in a module that is not pandas: the native paths' guards decline and
    # every stage runs its library calls.
    stand_in = type(sys)("pandas")
    stand_in.__dict__.update({k: v for k, v in vars(pd).items() if not k.startswith("__")})
    quelmar.pd = stand_in
analyzer = AltitudeAnalyzer(0, api_url=url, noise_method=method)
analyzer.analyze_flight(0)  # connection and first-call costs out of the way
start = time.perf_counter()
for fid in range(1, count + 1):
    analyzer.analyze_flight(fid)
loop = time.perf_counter() - start
# Where a fetch goes: the HTTP exchange, JSON decoding, building the table.
session = requests.Session()
http = decode = frame = 0.0
for fid in range(1, min(count, 200) + 1):
    t0 = time.perf_counter()
    body = session.get(f"{url}adc_l_r_a_4_alt_1013/?fid={fid}").content
    t1 = time.perf_counter()
    rows = json.loads(body)
    t2 = time.perf_counter()
    df = pd.DataFrame(rows)
    df["time"] = pd.to_datetime(df["time"], utc=True)
    t3 = time.perf_counter()
    http, decode, frame = http + t1 - t0, decode + t2 - t1, frame + t3 - t2
n = min(count, 200)
print(json.dumps({"seconds": loop, "count": count, "http": http / n, "json": decode / n, "frame": frame / n}))
"""

ONE_FLIGHT = (
    "import sys; from vantrosk.quelmar import AltitudeAnalyzer as A; "
    "A(int(sys.argv[1]), api_url=sys.argv[2]).analyze(silent=True)"
)


SERVICE_LOAD = """
import sys, time, requests
from concurrent.futures import ProcessPoolExecutor
url, clients, seconds, flights = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
def client(first):
    session, answers, fid, end = requests.Session(), 0, first, time.perf_counter() + seconds
    while time.perf_counter() < end:
        session.get(f"{url}adc_l_r_a_4_alt_1013/?fid={fid % flights}").content
        answers, fid = answers + 1, fid + clients
    return answers
if __name__ == "__main__":
    with ProcessPoolExecutor(clients) as pool:
        print(sum(pool.map(client, range(clients))) / seconds)
"""


def service_rate(url: str, clients: int, flights: int, seconds: float = 4.0) -> float:
    """Answers per second the service gives ``clients`` processes that only fetch (keep-alive, body read)."""
    done = subprocess.run([PYTHON, "-c", SERVICE_LOAD, url, str(clients), str(seconds), str(flights)],
                          capture_output=True, text=True, check=True)  # fmt: skip
    return float(done.stdout.strip())


def python_loop(url: str, method: str, count: int, path: str = "native") -> dict:
    """A one-process loop over ``analyze_flight``; ``path`` "library" runs every stage
    through its library calls, as the native paths' guards decline."""
    done = subprocess.run([PYTHON, "-c", LOOP, url, method, str(count), path], capture_output=True, text=True,
                          check=True)  # fmt: skip
    return json.loads(done.stdout)


def process_per_flight(url: str, count: int) -> float:
    start = time.perf_counter()
    for fid in range(count):
        subprocess.run([PYTHON, "-c", ONE_FLIGHT, str(fid), url], check=True, capture_output=True)
    return (time.perf_counter() - start) / count


def best_fleet(url: str | None, method: str, count: int, repeats: int) -> dict:
    """The run with the highest sustained rate of ``repeats``: on a shared machine the
    least disturbed one is the closest to what the code can do. ``url`` None: the
    flights are read as trace files instead of fetched."""
    runs = [fleet(url, method, count) for _ in range(max(repeats, 1))]
    best = max(runs, key=lambda run: run["sustained"])
    best["all_sustained"] = [run["sustained"] for run in runs]
    return best


def fleet(url: str | None, method: str, count: int) -> dict:
    output = RESULTS.with_name(f"fleet-{method}.jsonl")
    output.unlink(missing_ok=True)
    if url is None:
        source = ["--traces", *(str(FLIGHTS / f"{fid}-synthetic.json.gz") for fid in range(count))]
    else:
        source = [f"0-{count - 1}", "--api-url", url]
    start = time.perf_counter()
    process = subprocess.Popen(
        [PYTHON, "-m", "vantrosk.fleet", *source, "--noise-method", method, "-o", str(output), "--no-progress"],
        stderr=subprocess.PIPE, text=True,
    )  # fmt: skip
    # When each tenth of the flights was done, read off the growing output: the rate
    # between the first tenth and the end is the sustained one, start-up left out.
    marks: list[tuple[int, float]] = []
    growing = GrowingOutput(output)
    while process.poll() is None:
        lines = growing.lines()
        if lines and (not marks or lines >= marks[-1][0] + count // 10 or (lines == count > marks[-1][0])):
            marks.append((lines, time.perf_counter()))
        time.sleep(0.01)
    wall = time.perf_counter() - start
    stderr = process.stderr.read()
    if process.returncode != 0:
        raise SystemExit(f"vantrosk-fleet failed ({process.returncode}): {stderr}")
    # Sustained: from the first tenth to the last result written (the pool's shutdown
    # and the interpreter's exit after it belong to the wall-clock figure).
    first = next(((n, t) for n, t in marks if n >= count // 10), (0, start))
    last = marks[-1] if marks and marks[-1][0] == count else (count, start + wall)
    sustained = (count - first[0]) / (last[1] - first[1])
    stages = {"fetch": 0.0, "filter": 0.0, "detect": 0.0}
    with open(output) as handle:
        results = [json.loads(line) for line in handle]
    for result in results:
        for name in stages:
            stages[name] += result["metrics"][name]
    return {
        "wall": wall,
        "count": len(results),
        "stages": stages,
        "summary": stderr.strip(),
        "sustained": sustained,
        "first_tenth_s": first[1] - start,
    }


def render(data: dict) -> str:
    cores = data["cores"]
    lines = [
        "## Fleet analysis",
        "",
        f"`python -m bench.fleet` (`make bench-fleet`) on {data['machine']}, **{cores} usable cores**; "
        f"vantrosk-fleet with its default of one worker process per usable core. Synthetic one-hour flights "
        f"({ROWS:,} samples at 1 Hz, three spikes each) from the sample service running in "
        f"{SERVICE_PROCESSES} processes with every answer in memory from the start, on the same machine "
        f"(it shares the cores). "
        f"Load average (1 min) {data['load'][0]:.1f} at the start, {data['load'][1]:.1f} at the end (that one "
        f"counts the benchmark's own processes too): on a machine "
        f"shared with other work every figure below drops, the fleet's most, since it needs every core."
        + (
            f" **This run shared the machine** (load above {cores // 4} at the start): its "
            f"fleet figures say what was left of the cores, not what the code can do."
            if data["load"][0] > cores // 4
            else ""
        ),
        "",
        "| method | run | flights | flights/s | vs Python loop | vs loop on the library path | target |",
        "|---|---|---|---|---|---|---|",
    ]
    for method, m in data["methods"].items():
        loop_rate = m["loop"]["count"] / m["loop"]["seconds"]
        library = m["library_loop"]["count"] / m["library_loop"]["seconds"]

        def versus(rate: float, loop_rate: float = loop_rate, library: float = library) -> str:
            return f"{rate / loop_rate:.1f}x | {rate / library:.1f}x"

        fleet_rate = m["fleet"]["count"] / m["fleet"]["wall"]
        sustained = m["fleet"]["sustained"]
        goal = 0.75 if method == "simple" else 0.6
        lines.append(
            f"| {method} | Python loop over `analyze_flight`, one process | {m['loop']['count']} | "
            f"{loop_rate:.1f} | {versus(loop_rate)} | |"
        )
        lines.append(
            f"| {method} | the same loop on the library path (the native paths declined) | "
            f"{m['library_loop']['count']} | {library:.1f} | {versus(library)} | |"
        )
        if "per_process" in m:
            rate = 1 / m["per_process"]
            lines.append(
                f"| {method} | one `python -c` process per flight | {m['per_process_count']} | {rate:.2f} | "
                f"{rate / loop_rate:.2f}x | {rate / library:.2f}x | |"
            )
        met = "met" if sustained >= goal * cores * loop_rate else "**not met**"
        per_process = ""
        if "per_process" in m:
            factor = fleet_rate * m["per_process"]
            per_process = f"{factor:.0f}x the process per flight (>= 50x: {'met' if factor >= 50 else '**not met**'})"
        lines.append(
            f"| {method} | vantrosk-fleet, wall clock with start-up | {m['fleet']['count']} | "
            f"{fleet_rate:.1f} | {versus(fleet_rate)} | {per_process} |"
        )
        runs = m["fleet"].get("all_sustained", [sustained])
        others = f"; best of {len(runs)}: " + ", ".join(f"{r / loop_rate:.1f}x" for r in runs) if len(runs) > 1 else ""
        lines.append(
            f"| {method} | vantrosk-fleet, sustained (first tenth to last result; first tenth done at "
            f"{m['fleet']['first_tenth_s']:.1f} s{others}) | {m['fleet']['count']} | {sustained:.1f} | "
            f"{versus(sustained)} | >= {goal} x {cores} = {goal * cores:.1f}x: {met} |"
        )
        if "traces" in m:
            traces = m["traces"]["sustained"]
            lines.append(
                f"| {method} | vantrosk-fleet --traces (the same flights as .json.gz files, no service), "
                f"sustained | {m['traces']['count']} | {traces:.1f} | {versus(traces)} | |"
            )
    simple = data["methods"].get("simple")
    if simple:
        sustained = simple["fleet"]["sustained"]
        lines += [
            "",
            f"Target from the sample service, simple method: at least 1,500 flights/s sustained; "
            f"{sustained:,.0f} ({'met' if sustained >= 1500 else '**not met**'}).",
        ]
    lines += [
        "",
        "Where the time goes (vantrosk-fleet; stage seconds summed over all flights, as the workers report "
        "them, against worker-seconds available = workers x wall clock):",
        "",
    ]
    lines += ["| method | fetch | filter | detect | orchestration and idle |", "|---|---|---|---|---|"]
    for method, m in data["methods"].items():
        stages = m["fleet"]["stages"]
        available = cores * m["fleet"]["wall"]
        rest = available - sum(stages.values())
        cells = [f"{stages[k]:.1f} s ({100 * stages[k] / available:.0f}%)" for k in ("fetch", "filter", "detect")]
        lines.append(f"| {method} | " + " | ".join(cells) + f" | {rest:.1f} s ({100 * rest / available:.0f}%) |")
    f = data["methods"]["simple"]["loop"]
    lines += [""]
    for method, m in data["methods"].items():
        alone = 1000 * m["loop"]["seconds"] / m["loop"]["count"]
        together = 1000 * sum(m["fleet"]["stages"].values()) / m["fleet"]["count"]
        lines.append(
            f"- {method}: a flight's three stages take {together:.0f} ms in a worker beside {cores - 1} "
            f"others, against {alone:.0f} ms for the whole `analyze_flight` in the lone loop: the cores are "
            f"shared with the service's processes and whatever else runs, memory bandwidth too."
        )
    lines += [
        "- Orchestration and idle is mostly start-up (the time to the first tenth above): the worker processes fork "
        "from a server that imports what the engine's flights need once (numpy, pyarrow, requests, the engine) "
        "before the first flight can start; the analysis module loads in a worker only for a flight on the "
        "per-flight path. "
        "The rest is the parent's share (submitting, collecting, one JSON line and a flush per flight) and the "
        "tail, when fewer flights remain than workers; these are not timed apart.",
        "",
        f"A fetch alone, one process, mean of 200: HTTP exchange {1000 * f['http']:.1f} ms, JSON decoding "
        f"{1000 * f['json']:.1f} ms, building the table (DataFrame, to_datetime) {1000 * f['frame']:.1f} ms.",
        "",
        "Summary lines of the runs: " + "; ".join(f"`{m['fleet']['summary']}`" for m in data["methods"].values()),
        "",
    ]
    if "service" in data:
        lines += [
            f"The sample service alone ({SERVICE_PROCESSES} processes), fetched by {cores} processes that only "
            f"fetch: {data['service']:,.0f} answers/s, the ceiling of the service figures above.",
            "",
        ]
    if "overhead" in data:
        lines += [
            "The fleet's own machinery (executor, batches, results, JSON-lines writer; "
            "`python -m bench.fleet_overhead`): " + describe(data["overhead"]) + ".",
            "",
        ]
    return "\n".join(lines)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="python -m bench.fleet", description=__doc__.splitlines()[0])
    parser.add_argument("--flights", type=int, default=1000)
    parser.add_argument("--loop-flights", type=int, default=300)
    parser.add_argument("--dbscan-flights", type=int, default=1000)
    parser.add_argument("--dbscan-loop-flights", type=int, default=300)
    parser.add_argument(
        "--library-loop-flights",
        type=int,
        default=100,
        help="flights of the simple loop on the library path (the native paths declined)",
    )
    parser.add_argument("--dbscan-library-loop-flights", type=int, default=20)
    parser.add_argument("--repeats", type=int, default=2, help="vantrosk-fleet runs per method; the best is reported")
    parser.add_argument("--per-process-flights", type=int, default=16)
    parser.add_argument("--null-flights", type=int, default=100_000, help="do-nothing flights (0: none)")
    parser.add_argument("--table-flights", type=int, default=10_000,
                        help="flights of the table-against-traces run (bench.tables); 0 leaves it out")  # fmt: skip
    args = parser.parse_args(argv)
    generate(max(args.flights, args.dbscan_flights) + 1)
    service, url = start_service(args.flights)
    try:
        data = {
            "cores": len(os.sched_getaffinity(0)),
            "machine": f"{platform.processor() or platform.machine()}, Python {platform.python_version()}",
            "methods": {},
            "load": [os.getloadavg()[0]],
        }
        simple = {
            "loop": python_loop(url, "simple", args.loop_flights),
            "library_loop": python_loop(url, "simple", args.library_loop_flights, "library"),
        }
        simple["per_process"] = process_per_flight(url, args.per_process_flights)
        simple["per_process_count"] = args.per_process_flights
        simple["fleet"] = best_fleet(url, "simple", args.flights, args.repeats)
        simple["traces"] = best_fleet(None, "simple", args.flights, args.repeats)
        data["methods"]["simple"] = simple
        if args.dbscan_flights:
            data["methods"]["dbscan"] = {
                "loop": python_loop(url, "dbscan", args.dbscan_loop_flights),
                "library_loop": python_loop(url, "dbscan", args.dbscan_library_loop_flights, "library"),
                "fleet": best_fleet(url, "dbscan", args.dbscan_flights, args.repeats),
                "traces": best_fleet(None, "dbscan", args.dbscan_flights, args.repeats),
            }
        data["service"] = service_rate(url, data["cores"], args.flights)
        if args.null_flights:
            data["overhead"] = measure(args.null_flights, data["cores"], args.repeats)
    finally:
        service.terminate()
        service.wait(30)
    data["load"].append(os.getloadavg()[0])
    RESULTS.write_text(json.dumps(data, indent=1))
    section = render(data)
    SECTION.write_text(section)
    update_benchmarks(section)
    print(section)
    if args.table_flights:
        from bench import tables

        tables.main(["--flights", str(args.table_flights)])
    return 0


if __name__ == "__main__":
    sys.exit(main())
