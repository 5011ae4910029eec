"""Writes BENCHMARKS.md from the results of a benchmark run.

    python -m bench.report [RESULTS_DIR] [OUTPUT]

Reads pytest-benchmark's JSON (timings.json) and the memory and import
figures (extra.json) from RESULTS_DIR (default build/bench), and appends the
hand-written findings in bench/findings.md.
"""

from __future__ import annotations

import datetime
import importlib.metadata
import json
import math
import os
import pathlib
import platform
import random
import statistics
import sys

from bench.inputs import REPO_ROOT, STAGES

RATIO_TARGET = 1.02
IMPORT_TARGET_MS = 5.0
LINEAR_STAGES = ("simple_noise_filter", "detect_level_flights")
LINEAR_LIMIT = 1.15  # n log n sorting inside pandas still counts as linear here
LIBRARIES = ("pandas", "numpy", "scikit-learn", "scipy", "requests", "urllib3", "pytz", "pytest-benchmark")


def quantile(values, q):
    values = sorted(values)
    if len(values) == 1:
        return values[0]
    position = q * (len(values) - 1)
    low = math.floor(position)
    high = min(low + 1, len(values) - 1)
    return values[low] + (values[high] - values[low]) * (position - low)


def ratio_interval(module, baseline, resamples=2000):
    """95% bootstrap interval of median(module)/median(baseline) over the pairs."""
    if len(module) < 3:
        return None
    rng = random.Random(8)
    n = len(module)
    ratios = []
    for _ in range(resamples):
        picks = [rng.randrange(n) for _ in range(n)]
        ratios.append(statistics.median(module[i] for i in picks) / statistics.median(baseline[i] for i in picks))
    return quantile(ratios, 0.025), quantile(ratios, 0.975)


def exponent(points):
    """Least-squares slope of log(time) against log(rows)."""
    xs = [math.log(rows) for rows, _ in points]
    ys = [math.log(seconds) for _, seconds in points]
    mx, my = statistics.fmean(xs), statistics.fmean(ys)
    return sum((x - mx) * (y - my) for x, y in zip(xs, ys, strict=True)) / sum((x - mx) ** 2 for x in xs)


def milliseconds(seconds):
    ms = seconds * 1000
    if ms >= 1000:
        return f"{ms:,.0f}"
    if ms >= 100:
        return f"{ms:.0f}"
    if ms >= 10:
        return f"{ms:.1f}"
    return f"{ms:.2f}"


def machine():
    model = platform.processor() or platform.machine()
    try:
        for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    except OSError:
        pass
    usable = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    memory = ""
    try:
        for line in pathlib.Path("/proc/meminfo").read_text().splitlines():
            if line.startswith("MemTotal:"):
                memory = f", {int(line.split()[1]) / 1024**2:.0f} GiB RAM"
    except OSError:
        pass
    return f"{model}, {os.cpu_count()} cores ({usable} usable){memory}, {platform.system()} {platform.release()}"


def versions():
    out = []
    for name in LIBRARIES:
        try:
            out.append(f"{name} {importlib.metadata.version(name)}")
        except importlib.metadata.PackageNotFoundError:
            pass
    return ", ".join(out)


class Case:
    def __init__(self, entry):
        info = entry["extra_info"]
        self.stage = info["stage"]
        self.flight = info["flight"]
        self.kind = info["kind"]
        self.rows = info["rows"]
        self.module = info["module"]
        self.baseline = info["baseline"]
        self.ratio = statistics.median(self.module) / statistics.median(self.baseline)
        self.interval = ratio_interval(self.module, self.baseline)

    def verdict(self):
        if self.ratio <= RATIO_TARGET:
            return "yes"
        if self.interval is not None and self.interval[0] <= RATIO_TARGET:
            return "within noise"
        return "**no**"

    def spread(self, values):
        if len(values) < 2:
            return "n/a"
        return f"{milliseconds(quantile(values, 0.75) - quantile(values, 0.25))}"


def load(results_dir):
    timings = json.loads((results_dir / "timings.json").read_text())
    cases = [Case(entry) for entry in timings["benchmarks"] if "stage" in entry.get("extra_info", {})]
    extra_path = results_dir / "extra.json"
    extra = json.loads(extra_path.read_text()) if extra_path.exists() else {"memory": [], "imports": {}}
    return timings, cases, extra


def stage_table(stage, cases, memory):
    lines = [
        "| flight | rows | module median ms | IQR ms | baseline median ms | IQR ms | ratio | 95% interval "
        "| rounds | peak RSS +MiB module | baseline |",
        "|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|",
    ]
    ordered = sorted(cases, key=lambda c: (c.kind != "real", c.rows if c.kind == "synthetic" else c.flight))
    for case in ordered:
        interval = "n/a" if case.interval is None else f"{case.interval[0]:.3f} to {case.interval[1]:.3f}"
        mem = memory.get((stage, case.flight))
        mem_module = mem_baseline = ""
        if mem:
            mem_module = f"{mem['module']['increase_mib']:.1f}"
            mem_baseline = f"{mem['baseline']['increase_mib']:.1f}"
        lines.append(
            f"| {case.flight} | {case.rows:,} | {milliseconds(statistics.median(case.module))} "
            f"| {case.spread(case.module)} | {milliseconds(statistics.median(case.baseline))} "
            f"| {case.spread(case.baseline)} | {case.ratio:.3f} | {interval} | {len(case.module)} "
            f"| {mem_module} | {mem_baseline} |"
        )
    return lines


def scaling(cases):
    lines = [
        "| stage | rows swept | exponent, module | exponent, baseline | exponent between the two largest sizes |",
        "|---|---|--:|--:|--:|",
    ]
    exponents = {}
    for stage in STAGES:
        sweep = sorted((c for c in cases if c.stage == stage and c.kind == "synthetic"), key=lambda c: c.rows)
        if len(sweep) < 2:
            continue
        module = [(c.rows, statistics.median(c.module)) for c in sweep]
        baseline = [(c.rows, statistics.median(c.baseline)) for c in sweep]
        exponents[stage] = (exponent(module), exponent(module[-2:]))
        lines.append(
            f"| {stage} | {', '.join(f'{c.rows:,}' for c in sweep)} | {exponent(module):.2f} "
            f"| {exponent(baseline):.2f} | {exponent(module[-2:]):.2f} |"
        )
    return lines, exponents


def dbscan_native_section(results):
    """The native DBSCAN filter against the same filter through scikit-learn."""
    by_case = {}
    for result in results:
        by_case.setdefault(result["case"], {})[result["path"]] = result
    lines = [
        "## DBSCAN filter: native path against scikit-learn",
        "",
        "`dbscan_noise_filter` on its native path (the exact one-dimensional kernels) and forced through "
        "scikit-learn (the module's `DBSCAN` rebound to a subclass), one fresh process per call "
        "(`bench/bench_dbscan_native.py`). Seconds are the filter call's wall clock; the peak is the process's "
        "resident maximum, for recorded flights including the fetch from the sample service. "
        "`integer-100000` has 100,000 integer altitudes; `distinct-16000` 16,000 distinct values on which "
        "all nine candidates are scored, the native path's worst case (it starts no threads).",
        "",
        "| case | rows | native s | scikit-learn s | speed-up | native peak MiB | scikit-learn peak MiB"
        " | same result |",
        "|---|--:|--:|--:|--:|--:|--:|---|",
    ]
    for case, paths in by_case.items():
        native, reference = paths.get("native"), paths.get("scikit-learn")
        killed = reference is not None and reference.get("killed")
        if killed:
            reference = None
        row = native or reference
        cells = [case, f"{row['rows']:,}" if row else ""]
        cells.append(f"{native['seconds']:.3f}" if native else "")
        cells.append(f"{reference['seconds']:.2f}" if reference else ("killed, out of memory" if killed else "not run"))
        cells.append(f"{reference['seconds'] / native['seconds']:.0f}x" if native and reference else "")
        cells.append(f"{native['peak_mib']:.0f}" if native else "")
        cells.append(f"{reference['peak_mib']:.0f}" if reference else "")
        if native and reference:
            same = (native["kept"], native["min_samples"]) == (reference["kept"], reference["min_samples"])
            cells.append("yes" if same else "NO")
        else:
            cells.append("")
        lines.append("| " + " | ".join(cells) + " |")
    return lines + [""]


NATIVE_TARGETS = {"simple_noise_filter": 15.0, "detect_level_flights": 50.0}  # speed-up at 3,600 rows


def native_paths_section(results, memory):
    """The native pandas stages against the same stages on their library path."""
    lines = [
        "## Native pandas stages against their library path",
        "",
        "Each stage as it runs (its exact native path) and forced through its library calls (the module's `pd` "
        "rebound, so the guard declines), alternating call by call in one process (`bench/bench_native_paths.py`). "
        "Speed-up is the ratio of the medians, with its 95% bootstrap interval over the pairs; the target is "
        + ", ".join(f"{ratio:.0f}x for `{stage}`" for stage, ratio in NATIVE_TARGETS.items())
        + " at 3,600 rows and never slower at any size.",
        "",
        "| stage | flight | rows | native median ms | library median ms | speed-up | 95% interval | rounds |",
        "|---|---|--:|--:|--:|--:|---|--:|",
    ]
    for result in results:
        native, library = statistics.median(result["native"]), statistics.median(result["library"])
        interval = ratio_interval(result["library"], result["native"])
        cells = [
            f"`{result['stage']}`",
            result["flight"],
            f"{result['rows']:,}",
            milliseconds(native),
            milliseconds(library),
            f"{library / native:.1f}x",
            f"{interval[0]:.1f}-{interval[1]:.1f}x" if interval else "n/a",
            str(len(result["native"])),
        ]
        lines.append("| " + " | ".join(cells) + " |")
    if memory:
        lines += [
            "",
            "Peak resident memory of one call in a fresh process (increase over the process before the call):",
            "",
            "| stage | flight | native +MiB | library +MiB |",
            "|---|---|--:|--:|",
        ]
        for entry in memory:
            lines.append(
                f"| `{entry['stage']}` | {entry['flight']} | {entry['module']['increase_mib']:.0f} "
                f"| {entry['library']['increase_mib']:.0f} |"
            )
    return lines + [""]


def native_zones_section(results):
    """The native stages on a table read back from Parquet against the same table in datetime.timezone.utc."""
    lines = [
        "## Native pandas stages by time zone object",
        "",
        "Each native stage on the same 3,600-row table twice, alternating call by call: its times in "
        '`datetime.timezone.utc` and ns, and as `pd.read_parquet` returns them (`zoneinfo.ZoneInfo("UTC")`, us). '
        "Both take the native path; the target is at most 2x.",
        "",
        "| stage | flight | rows | timezone.utc ns median ms | Parquet ZoneInfo us median ms | ratio | 95% interval "
        "| rounds |",
        "|---|---|--:|--:|--:|--:|---|--:|",
    ]
    for result in results:
        stdlib, parquet = statistics.median(result["stdlib"]), statistics.median(result["parquet"])
        interval = ratio_interval(result["parquet"], result["stdlib"])
        cells = [
            f"`{result['stage']}`",
            result["flight"],
            f"{result['rows']:,}",
            milliseconds(stdlib),
            milliseconds(parquet),
            f"{parquet / stdlib:.2f}x",
            f"{interval[0]:.2f}-{interval[1]:.2f}x" if interval else "n/a",
            str(len(result["stdlib"])),
        ]
        lines.append("| " + " | ".join(cells) + " |")
    return lines + [""]


def render(results_dir, output):
    timings, cases, extra = load(results_dir)
    memory = {(m["stage"], m["flight"]): m for m in extra.get("memory", [])}
    imports = extra.get("imports") or {}
    date = timings.get("datetime", datetime.datetime.now(datetime.UTC).isoformat())[:10]

    out = [
        "# Benchmarks",
        "",
        f"Written by `make bench` on {date}. Machine: {machine()}.",
        f"Python {sys.version.split()[0]} ({platform.python_implementation()}); {versions()}.",
        "",
        "## How these figures are made",
        "",
        "- Each stage method of the extension is timed against `bench/baseline.py`, the same chain of pandas, "
        "numpy, scikit-learn, requests and logging calls written as plain Python. Both run in one process, "
        "alternating round by round (pytest-benchmark's setup hook runs the baseline, the timed target is the "
        "extension), after one warm-up pair whose results are compared frame for frame. DBSCAN on 8,000 rows "
        "and more without nulls gets a single measured pair (also compared), since one call takes up to a minute "
        "and a half.",
        "- ratio = median extension time / median baseline time; the interval is a 95% bootstrap over the "
        "pairs. IQR is the spread (interquartile range) of the single calls.",
        "- Inputs: the eight real flights of `../shared/flights` and synthetic flights of the sample service "
        "(`service/`; fid 4242, one spike, one unsorted pair per 1,000 rows and three gaps, no nulls since "
        "DBSCAN rejects them). Filters get the table as the fetch stage builds it; detection gets what the "
        "simple filter leaves; `fetch_data` and `analyze_flight` (simple filter) fetch from a sample service "
        "running in its own process on loopback.",
        "- Peak RSS +MiB: the rise of the resident set during one call in a fresh process (Linux VmHWM reset "
        "through /proc/self/clear_refs just before the call), both implementations imported in either case.",
        "- Logging is left at the default WARNING level, so the debug lines are composed but not emitted, "
        "as in an ordinary library call.",
        "",
    ]

    worst = max(cases, key=lambda c: c.ratio) if cases else None
    scaling_lines, exponents = scaling(cases)
    own_ms = statistics.median(imports["own"]) * 1000 if imports.get("own") else None

    out += ["## Targets", "", "| target | measured | met |", "|---|---|---|"]
    if worst is not None:
        misses = [c for c in cases if c.verdict() != "yes"]
        out.append(
            f"| own overhead: ratio <= {RATIO_TARGET} at every stage and size | worst {worst.ratio:.3f} "
            f"({worst.stage}, {worst.flight}); {len(misses)} of {len(cases)} cases above {RATIO_TARGET} "
            f"| {'yes' if not misses else ', '.join(sorted({c.verdict() for c in misses}))} |"
        )
        small = [c for c in cases if c.rows <= 1_000 and c.kind == "synthetic"]
        if small:
            out.append(
                "| ratio below 1.00 where the module's own work shows (1,000 rows) | "
                + ", ".join(f"{c.stage} {c.ratio:.3f}" for c in sorted(small, key=lambda c: STAGES.index(c.stage)))
                + f" | {'yes' if all(c.ratio < 1.0 for c in small) else 'see findings'} |"
            )
    if own_ms is not None:
        out.append(
            f"| import overhead < {IMPORT_TARGET_MS:.0f} ms | {own_ms:.2f} ms "
            f"| {'yes' if own_ms < IMPORT_TARGET_MS else '**no**'} |"
        )
    for stage in LINEAR_STAGES:
        if stage in exponents:
            overall, last = exponents[stage]
            out.append(
                f"| {stage} grows linearly | exponent {overall:.2f} over the sweep, {last:.2f} at the top "
                f"| {'yes' if last <= LINEAR_LIMIT else '**no**'} |"
            )
    out.append("")
    above = sorted((c for c in cases if c.ratio > RATIO_TARGET), key=lambda c: -c.ratio)
    if above:
        out.append(f"Cases above {RATIO_TARGET} on the wall clock (see Findings for what they are):")
        out.append("")
        for c in above:
            interval = (
                "one pair, no interval"
                if c.interval is None
                else f"95% interval {c.interval[0]:.3f} to {c.interval[1]:.3f}"
            )
            out.append(f"- {c.stage}, {c.flight}: {c.ratio:.3f} ({interval}, {len(c.module)} rounds)")
        out.append("")

    if imports.get("own"):
        own = imports["own"]
        dep = imports["dependencies"]
        out += [
            "## Import",
            "",
            'Fresh interpreters (`python -I -c ...`). "After its dependencies": one process imports every library '
            "the module body imports, then `vantrosk.quelmar`; the second interval is the module's own cost.",
            "",
            "| measurement | runs | median ms | min ms | max ms |",
            "|---|--:|--:|--:|--:|",
            f"| `vantrosk.quelmar` after its dependencies | {len(own)} | {statistics.median(own) * 1000:.2f} "
            f"| {min(own) * 1000:.2f} | {max(own) * 1000:.2f} |",
            f"| the dependencies alone, same processes | {len(dep)} | {statistics.median(dep) * 1000:,.0f} "
            f"| {min(dep) * 1000:,.0f} | {max(dep) * 1000:,.0f} |",
        ]
        if imports.get("module_alone"):
            alone, deps = imports["module_alone"], imports["dependencies_alone"]
            out += [
                f"| `import vantrosk.quelmar` alone | {len(alone)} | {statistics.median(alone) * 1000:,.0f} "
                f"| {min(alone) * 1000:,.0f} | {max(alone) * 1000:,.0f} |",
                f"| the dependencies alone, separate processes | {len(deps)} "
                f"| {statistics.median(deps) * 1000:,.0f} | {min(deps) * 1000:,.0f} | {max(deps) * 1000:,.0f} |",
                "",
                f"Difference of the last two medians: {imports['difference'] * 1000:.0f} ms; the spread of a "
                "pandas + scikit-learn import across processes is far wider than the module's own share, so the "
                "first line is the figure that counts.",
            ]
        out.append("")

    out += ["## Stages", ""]
    for stage in STAGES:
        stage_cases = [c for c in cases if c.stage == stage]
        if not stage_cases:
            out += [f"### {stage}", "", "Not measured in this run.", ""]
            continue
        out += [f"### {stage}", ""] + stage_table(stage, stage_cases, memory) + [""]

    out += [
        "## Scaling",
        "",
        "Growth exponent k of time ~ rows^k: a least-squares fit over the synthetic sweep, and between the "
        "two largest sizes, where fixed per-call costs no longer hide the growth.",
        "",
    ]
    out += scaling_lines + [""]

    if extra.get("dbscan_native"):
        out += dbscan_native_section(extra["dbscan_native"])
    if extra.get("native_paths"):
        out += native_paths_section(extra["native_paths"], extra.get("native_paths_memory", []))
    if extra.get("native_paths_zones"):
        out += native_zones_section(extra["native_paths_zones"])
    # Written by python -m bench.fleet, python -m bench.tables (which bench.fleet runs), python -m bench.peers,
    # python -m bench.plots and python -m bench.engine.
    for section in ("fleet.md", "tables.md", "peers.md", "pictures.md", "engine.md"):
        path = REPO_ROOT / "bench" / section
        if path.exists():
            out += [path.read_text().strip(), ""]

    findings = REPO_ROOT / "bench" / "findings.md"
    if findings.exists():
        out += ["## Findings", "", findings.read_text().strip(), ""]

    output.write_text("\n".join(out))


def main(argv):
    results_dir = pathlib.Path(argv[0]) if argv else REPO_ROOT / "build" / "bench"
    output = pathlib.Path(argv[1]) if len(argv) > 1 else REPO_ROOT / "BENCHMARKS.md"
    render(results_dir, output)
    print(f"wrote {output}")


if __name__ == "__main__":
    main(sys.argv[1:])
