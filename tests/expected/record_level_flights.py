"""Writes level_flights.json: what the module detects on each recorded flight,
end to end through the sample service with the analyzer's defaults (both noise
methods), and by detect_level_flights alone on the unfiltered samples.

Run it only when the detection is meant to change, draw the traces with
`--plots DIR` and check every level in the pictures by eye before committing:
    .venv/bin/python tests/expected/record_level_flights.py --plots /tmp/levels
"""

from __future__ import annotations

import argparse
import json
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent))
sys.path.insert(0, str(HERE.parent.parent))

import vantrosk.quelmar as quelmar  # noqa: E402
from conftest import FLIGHTS_DIR, level_flight_rows, load_real_flight, real_flight_files  # noqa: E402
from service import running_service  # noqa: E402

METHODS = ("simple", "dbscan")


def unfiltered_frame(path):
    import pandas as pd

    df = pd.DataFrame(load_real_flight(path))
    df["time"] = pd.to_datetime(df["time"], utc=True)
    return df[["time", "value"]]


def record_all():
    expected = {}
    with running_service(flights_dir=FLIGHTS_DIR) as service:
        for path in real_flight_files():
            fid = int(path.name.split("-", 1)[0])
            entry = {}
            for method in METHODS:
                analyzer = quelmar.AltitudeAnalyzer(fid, api_url=service.base_url, noise_method=method)
                record = analyzer.analyze_flight(fid)
                entry[method] = {"error": record["error"], "level_flights": level_flight_rows(record["result"])}
                print(path.name, method, record["error"], len(entry[method]["level_flights"]), flush=True)
            frame, _ = quelmar.AltitudeAnalyzer(fid).detect_level_flights(unfiltered_frame(path))
            entry["unfiltered"] = {"error": None, "level_flights": level_flight_rows(frame.to_dict())}
            expected[path.name.split(".", 1)[0]] = entry
    return expected


def plot(expected, folder):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import pandas as pd

    folder.mkdir(parents=True, exist_ok=True)
    for path in real_flight_files():
        name = path.name.split(".", 1)[0]
        df = unfiltered_frame(path)
        fig, axes = plt.subplots(3, 1, figsize=(16, 12), sharex=True)
        for axis, key in zip(axes, ("unfiltered", *METHODS), strict=True):
            axis.plot(df["time"].dt.tz_localize(None), df["value"], ".", markersize=1, color="grey")
            entry = expected[name][key]
            for start, end, _, altitude in entry["level_flights"]:
                axis.hlines(altitude, pd.Timestamp(start), pd.Timestamp(end), color="red", linewidth=3)
                axis.text(pd.Timestamp(start), altitude + 500, str(altitude), color="red", fontsize=7)
            axis.set_title(f"{name} {key}: {entry['error'] or len(entry['level_flights'])}")
            axis.set_ylim(-1000, min(df["value"].max() + 3000, 50000))
        fig.tight_layout()
        fig.savefig(folder / f"{name}.png", dpi=70)
        plt.close(fig)


def as_json(expected):
    """One line per level flight, so that a change shows as a readable diff."""
    lines = ["{"]
    for n, (flight, entry) in enumerate(expected.items()):
        lines.append(f"  {json.dumps(flight)}: {{")
        for m, (key, answer) in enumerate(entry.items()):
            rows = ",\n".join(f"        {json.dumps(row)}" for row in answer["level_flights"])
            body = f"[\n{rows}\n      ]" if rows else "[]"
            comma = "," if m < len(entry) - 1 else ""
            error = json.dumps(answer["error"])
            lines.append(f'    {json.dumps(key)}: {{"error": {error}, "level_flights": {body}}}{comma}')
        lines.append("  }" + ("," if n < len(expected) - 1 else ""))
    lines.append("}")
    return "\n".join(lines) + "\n"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--plots", type=pathlib.Path)
    args = parser.parse_args()
    expected = record_all()
    (HERE / "level_flights.json").write_text(as_json(expected))
    if args.plots:
        plot(expected, args.plots)


if __name__ == "__main__":
    main()
