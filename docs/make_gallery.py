"""Draw the README's gallery: the pictures ``make demo`` writes for its table of flights.

Builds the demo's table (the recorded flights in one Parquet file, rows sorted by time),
runs ``vantrosk-fleet --samples TABLE --plots DIR`` on it, and keeps the fleet picture
and the pictures of a few flights in docs/gallery.

    python docs/make_gallery.py [--flights ../shared/flights] [--out docs/gallery] [--fids 6 3 8]
"""

from __future__ import annotations

import argparse
import pathlib
import shutil
import subprocess
import sys
import tempfile

REPO = pathlib.Path(__file__).resolve().parent.parent


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="make_gallery", description=__doc__.splitlines()[0])
    parser.add_argument("--flights", type=pathlib.Path, default=REPO.parent / "shared" / "flights")
    parser.add_argument("--out", type=pathlib.Path, default=REPO / "docs" / "gallery")
    parser.add_argument("--fids", nargs="+", default=["6", "3", "8"], help="flights whose pictures are kept")
    args = parser.parse_args(argv)
    sys.path.insert(0, str(REPO / "demo"))
    import run_demo

    run_demo.FLIGHTS = args.flights
    with tempfile.TemporaryDirectory() as work:
        run_demo.OUTPUT = pathlib.Path(work)
        recorded = sorted(int(p.name.split("-", 1)[0]) for p in args.flights.glob("*.json.gz"))
        table = run_demo.samples_table(recorded)
        plots = pathlib.Path(work) / "plots"
        done = subprocess.run(
            [sys.executable, "-m", "vantrosk.fleet", "--samples", str(table), "-o", str(pathlib.Path(work) / "r.csv"),
             "--plots", str(plots), "--no-progress"],
            stderr=subprocess.PIPE, text=True,
        )  # fmt: skip
        print(done.stderr.strip())
        args.out.mkdir(parents=True, exist_ok=True)
        for name in ["fleet", *args.fids]:
            shutil.copyfile(plots / f"{name}.png", args.out / f"{name}.png")
            print(f"{args.out / f'{name}.png'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
