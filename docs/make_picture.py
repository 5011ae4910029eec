"""Draw one recorded flight as the README shows it: ``make docs-picture``.

Starts the sample service with the recorded flights on loopback, runs the
analyzer's stages (fetch, simple noise filter, level-flight detection) for one
flight, draws the result with ``vantrosk.plot.plot_flight`` and writes it as PNG.

    python docs/make_picture.py [--fid 6] [--out docs/flight-6.png] [--flights ../shared/flights]
"""

from __future__ import annotations

import argparse
import pathlib
import subprocess
import sys

REPO = pathlib.Path(__file__).resolve().parent.parent


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(prog="make_picture", description=__doc__.splitlines()[0])
    parser.add_argument("--fid", type=int, default=6)
    parser.add_argument("--out", type=pathlib.Path, help="PNG to write (default docs/flight-{fid}.png)")
    parser.add_argument("--flights", default="../shared/flights", help="folder of recorded flights")
    parser.add_argument("--size", default="1600x900", help="WIDTHxHEIGHT in pixels")
    args = parser.parse_args(argv)
    out = args.out or REPO / "docs" / f"flight-{args.fid}.png"
    width, height = (int(n) for n in args.size.lower().split("x"))

    from vantrosk.plot import plot_flight, save_figure
    from vantrosk.quelmar import AltitudeAnalyzer

    service = subprocess.Popen([sys.executable, "-m", "service", "--flights", args.flights],
                               cwd=REPO, stdout=subprocess.PIPE, text=True)
    try:
        base_url = service.stdout.readline().strip()
        if not base_url:
            print("make_picture: the sample service did not start", file=sys.stderr)
            return 1
        analyzer = AltitudeAnalyzer(args.fid, api_url=base_url)
        raw, _ = analyzer.fetch_data(args.fid)
        if raw is None:
            print(f"make_picture: flight {args.fid} could not be fetched from {base_url}", file=sys.stderr)
            return 1
        filtered, _ = analyzer.simple_noise_filter(raw)
        levels = None
        if filtered is not None and not filtered.empty:
            levels, _ = analyzer.detect_level_flights(filtered)
        fig = plot_flight(raw, filtered, levels, fid=args.fid, timezone=analyzer.timezone,
                          method=analyzer.noise_method,
                          error=None if filtered is not None else "FILTERING_FAILED")
        save_figure(fig, out, size=(width, height))
    finally:
        service.terminate()
        service.wait(timeout=30)
    print(f"wrote {out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
