"""Analyse one synthetic flight from the local sample service with both noise filters.

Starts ``python -m service`` on loopback, runs ``AltitudeAnalyzer.analyze`` for
the flight with the simple and the DBSCAN method, prints their console
reports and stops the service again.
"""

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
    finally:
        service.terminate()  # SIGTERM: the service shuts down cleanly
        service.wait(timeout=30)
    return 0


if __name__ == "__main__":
    sys.exit(main())
