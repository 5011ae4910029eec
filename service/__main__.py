"""``python -m service``: print the base URL once listening, serve until SIGINT/SIGTERM."""

from __future__ import annotations

import argparse
import os
import signal
import sys
import threading

from .server import DEFAULT_BASE_PATH, DEFAULT_REAL_TABLE, DEFAULT_TABLE, FLIGHT_OPTIONS, FlightServer, running_service


def _parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(prog="python -m service", description=__doc__)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0, help="0 lets the OS pick a free port")
    p.add_argument("--base-path", default=DEFAULT_BASE_PATH)
    p.add_argument(
        "--table",
        dest="tables",
        action="append",
        metavar="NAME",
        help=f"synthetic table name, repeatable (default {DEFAULT_TABLE})",
    )
    p.add_argument("--flights", metavar="DIR", help="folder of {fid}-{name}.json.gz recorded flights")
    p.add_argument("--real-table", default=DEFAULT_REAL_TABLE, help="table serving only the recorded flights")
    p.add_argument("--no-synthetic", action="store_true", help="answer 404 for fids without a recorded flight")
    p.add_argument("--certfile", help="PEM certificate (chain); enables HTTPS")
    p.add_argument("--keyfile", help="PEM private key, if not inside --certfile")
    p.add_argument("--verbose", action="store_true", help="log each request to stderr")
    p.add_argument(
        "--broken",
        dest="broken_fids",
        type=int,
        action="append",
        default=[],
        metavar="FID",
        help="answer this fid with a truncated JSON body, repeatable",
    )
    p.add_argument("--cache-size", type=int, default=64, help="flight bodies kept in memory")
    p.add_argument("--preload", action="store_true", help="read the recorded flights into the cache before serving")
    p.add_argument(
        "--processes",
        type=int,
        default=1,
        metavar="N",
        help="serve from N forked processes sharing the listening socket (more than one GIL)",
    )
    g = p.add_argument_group("synthetic flight options")
    g.add_argument("--rows", type=int, help="exact row count per flight")
    for name, what in [
        ("spikes", "single samples jumped by >= 20000 ft"),
        ("nulls", "samples with a null value"),
        ("gaps", "silences longer than five minutes"),
        ("duplicates", "rows repeated once"),
        ("unsorted", "pairs of nearby rows swapped"),
    ]:
        g.add_argument(f"--{name}", type=int, default=0, metavar="N", help=what)
    g.add_argument("--integer-values", action="store_true", help="whole feet instead of floats")
    return p


def main(argv=None) -> int:
    parser = _parser()
    args = parser.parse_args(argv)
    if args.keyfile and not args.certfile:
        parser.error("--keyfile needs --certfile")

    stop = threading.Event()
    for sig in (signal.SIGINT, signal.SIGTERM):
        signal.signal(sig, lambda *_: stop.set())

    flight_options = {
        name: getattr(args, name) for name in ("rows", "spikes", "nulls", "gaps", "duplicates", "unsorted")
    }
    flight_options["integer_values"] = args.integer_values
    if args.processes > 1:
        return _serve_forked(args, stop, flight_options)
    try:
        service = running_service(
            args.flights,
            host=args.host,
            port=args.port,
            base_path=args.base_path,
            tables=args.tables or (DEFAULT_TABLE,),
            real_table=args.real_table or None,
            synthetic=not args.no_synthetic,
            certfile=args.certfile,
            keyfile=args.keyfile,
            verbose=args.verbose,
            broken_fids=args.broken_fids,
            cache_size=args.cache_size,
            flight_options=flight_options,
        )
        with service as svc:
            if args.preload:
                svc.preload()
            print(svc.base_url, flush=True)
            while not stop.wait(1.0):
                pass
    except (OSError, ValueError, TypeError) as exc:
        print(f"service: {exc}", file=sys.stderr)
        return 1
    return 0


def _serve_forked(args, stop, flight_options) -> int:
    """One listening socket, accepted from by several processes, each with its own cache."""
    try:
        server = FlightServer(
            args.host,
            args.port,
            base_path=args.base_path,
            tables=args.tables or (DEFAULT_TABLE,),
            flights_dir=args.flights,
            real_table=args.real_table or None,
            synthetic=not args.no_synthetic,
            flight_options={k: v for k, v in flight_options.items() if k in FLIGHT_OPTIONS},
            certfile=args.certfile,
            keyfile=args.keyfile,
            verbose=args.verbose,
            cache_size=args.cache_size,
            broken_fids=args.broken_fids,
        )
    except (OSError, ValueError, TypeError) as exc:
        print(f"service: {exc}", file=sys.stderr)
        return 1
    if args.preload:
        server.preload()
    # Every process wakes for each connection and only one wins the accept; the others
    # must get EAGAIN back instead of blocking in accept() past a shutdown request.
    server.socket.setblocking(False)
    children = []
    for _ in range(args.processes - 1):
        pid = os.fork()
        if pid == 0:
            _serve_until(server, stop)
            os._exit(0)
        children.append(pid)
    print(server.base_url, flush=True)
    _serve_until(server, stop)
    for pid in children:
        os.kill(pid, signal.SIGTERM)
    for pid in children:
        os.waitpid(pid, 0)
    return 0


def _serve_until(server, stop):
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    while not stop.wait(1.0):
        pass
    server.shutdown()
    server.server_close()


if __name__ == "__main__":
    sys.exit(main())
