"""Analyse one synthetic flight from the local sample service with both noise filters,
then fleets through ``vantrosk-fleet``: one table of many flights, flight ids, traces.

Starts ``python -m service`` on loopback, runs ``AltitudeAnalyzer.analyze`` for
the flight with the simple and the DBSCAN method, prints their console
reports, reads the recorded flights from one table of many flights
(build/demo/adsb.parquet, rows sorted by time so the flights interleave) with
``--samples`` (pictures under build/demo/plots-table when ``vantrosk.plot`` is
installed), runs them and a synthetic batch by flight id from the service
(build/demo/plots), runs the recorded traces once more with DBSCAN, which fails on
the legs with missing altitudes (build/demo/plots-dbscan), says so and runs them again
with ``--drop-missing`` (build/demo/plots-dbscan-dropped), and stops the service again.
"""

import importlib.util
import json
import logging
import pathlib
import subprocess
import sys

from vantrosk.quelmar import AltitudeAnalyzer

REPO = pathlib.Path(__file__).resolve().parent.parent
FID = 2024
# A few single-sample spikes for the filters to remove (DBSCAN cannot
# cluster missing values, so the flight has none).
SERVICE = [sys.executable, "-m", "service", "--host", "127.0.0.1", "--spikes", "3"]
FLIGHTS = REPO.parent / "shared" / "flights"
if FLIGHTS.is_dir():
    SERVICE += ["--flights", str(FLIGHTS)]
OUTPUT = REPO / "build" / "demo"


def fleet(flights: list[str], name: str, *options: str) -> list[dict]:
    results_path = OUTPUT / f"{name}.jsonl"
    command = ["vantrosk-fleet", *flights, *options, "-o", str(results_path), "--no-progress"]
    plots = OUTPUT / name.replace("fleet", "plots")
    if importlib.util.find_spec("vantrosk.plot") is not None:
        command += ["--plots", str(plots)]
    print(f"\n>>> {' '.join(command)}")
    OUTPUT.mkdir(parents=True, exist_ok=True)
    results_path.unlink(missing_ok=True)
    done = subprocess.run([sys.executable, "-m", "vantrosk.fleet", *command[1:]], stderr=subprocess.PIPE, text=True)
    with open(results_path, encoding="utf-8") as handle:
        results = sorted((json.loads(line) for line in handle), key=lambda r: r["fid"])
    for r in results:
        levels = ", ".join(f"{lf['altitude']} ft {lf['duration']}" for lf in r["level_flights"][:3])
        if r["error"]:
            levels = (r["reason"] or "").splitlines()[0][:90]
        levels = levels or "no level flight"
        more = f" (+{len(r['level_flights']) - 3})" if len(r["level_flights"]) > 3 else ""
        print(f"  fid {r['fid']:>4}: {r['error'] or 'ok':<17} {r['samples_fetched'] or 0:>6} samples  {levels}{more}")
    print(done.stderr.strip())
    print(f"exit status {done.returncode}; results in {results_path}")
    if "--plots" in command:
        print(f"pictures in {plots}/: fleet.png (every flight's level flights) and FID.png for each flight")
    return results


def failed_on_missing_altitudes(results: list[dict]) -> list:
    """The flights whose DBSCAN filter failed because some samples have no altitude."""
    return [
        r["fid"] for r in results
        if r["error"] == "FILTERING_FAILED" and "NaN" in (r["reason"] or "") and "DBSCAN" in (r["reason"] or "")
    ]  # fmt: skip


def samples_table(recorded: list[int]) -> pathlib.Path:
    """The recorded flights (else twenty synthetic ones) in one Parquet table of many
    flights, columns flight_id, timestamp, altitude, rows sorted by time."""
    import gzip

    import pandas as pd

    sys.path.insert(0, str(REPO))  # the sample service's generator, for synthetic flights
    from service import flight_json

    rows = []
    for fid in recorded or range(100, 120):
        if recorded:
            (path,) = FLIGHTS.glob(f"{fid}-*.json.gz")
            samples = json.loads(gzip.decompress(path.read_bytes()))
        else:
            samples = json.loads(flight_json(fid))
        rows += [{"flight_id": fid, "timestamp": r["time"], "altitude": r["value"]} for r in samples]
    frame = pd.DataFrame(sorted(rows, key=lambda r: r["timestamp"]))
    frame["timestamp"] = pd.to_datetime(frame["timestamp"], utc=True, format="ISO8601")
    OUTPUT.mkdir(parents=True, exist_ok=True)
    path = OUTPUT / "adsb.parquet"
    frame.to_parquet(path, index=False)
    return path


def main() -> int:
    logging.basicConfig(level=logging.WARNING, format="%(asctime)s - %(name)s - %(levelname)s - %(message)s")
    service = subprocess.Popen(SERVICE, cwd=REPO, stdout=subprocess.PIPE, text=True)
    try:
        base_url = service.stdout.readline().strip()
        if not base_url:
            print("demo: the sample service did not start", file=sys.stderr)
            return 1
        print(f"Sample service listening at {base_url}")
        for method in ("simple", "dbscan"):
            print(f"\n>>> AltitudeAnalyzer({FID}, api_url=base_url, noise_method={method!r}).analyze()")
            AltitudeAnalyzer(FID, api_url=base_url, noise_method=method).analyze()
        recorded = sorted(int(p.name.split("-", 1)[0]) for p in FLIGHTS.glob("*.json.gz")) if FLIGHTS.is_dir() else []
        table = samples_table(recorded)
        # Most users arrive with a table of many flights: that first.
        fleet(["--samples", str(table)], "fleet-table")
        fleet([str(fid) for fid in recorded] + ["100-119"], "fleet", "--api-url", base_url)
        if recorded:
            # Straight from the files, no service.
            results = fleet(["--traces", str(FLIGHTS)], "fleet-dbscan", "--noise-method", "dbscan")
            failed = failed_on_missing_altitudes(results)
            if failed:
                print(
                    f"\n{len(failed)} recorded legs ({', '.join(map(str, failed))}) have samples without altitude, "
                    "which the DBSCAN filter cannot cluster; the same run leaving those samples out:"
                )
                fleet(["--traces", str(FLIGHTS)], "fleet-dbscan-dropped", "--noise-method", "dbscan", "--drop-missing")
    finally:
        service.terminate()  # SIGTERM: the service shuts down cleanly
        service.wait(timeout=30)
    return 0


if __name__ == "__main__":
    sys.exit(main())
