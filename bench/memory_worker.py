"""Peak resident memory of one stage call, in a fresh process.

    python -m bench.memory_worker STAGE FLIGHT_LABEL module|baseline [BASE_URL]

Prints one JSON object: the resident set size before the call, the peak
during it, and their difference (all in MiB). Both implementations are
imported whichever one runs, so the starting point is the same process state.
The peak is Linux's VmHWM, reset just before the call through
/proc/self/clear_refs; where that is refused, the process's lifetime maximum
(getrusage) is reported instead and "reset" is false.
"""

from __future__ import annotations

import gc
import json
import resource
import sys

from bench.calls import stage_call
from bench.inputs import real_flights, synthetic_flight


def _status_kib(field: str) -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise LookupError(field)


def _reset_peak() -> bool:
    try:
        with open("/proc/self/clear_refs", "w") as clear:
            clear.write("5")
        return True
    except OSError:
        return False


def flight_by_label(label: str):
    if label.startswith("synthetic-"):
        return synthetic_flight(int(label.split("-", 1)[1]))
    for flight in real_flights():
        if flight.label == label:
            return flight
    raise LookupError(label)


def main(argv):
    stage, label, impl = argv[:3]
    base_url = argv[3] if len(argv) > 3 else None
    call = stage_call(impl, stage, flight_by_label(label), base_url)
    gc.collect()
    before = _status_kib("VmRSS")
    reset = _reset_peak()
    call()
    peak = _status_kib("VmHWM") if reset else resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(
        json.dumps(
            {
                "before_mib": before / 1024,
                "peak_mib": peak / 1024,
                "increase_mib": (peak - before) / 1024,
                "reset": reset,
            }
        )
    )


if __name__ == "__main__":
    main(sys.argv[1:])
