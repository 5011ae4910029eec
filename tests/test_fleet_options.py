"""The fleet's options are checked before any flight runs, in the library's own calls, and
an error names the parameter as the caller wrote it: its Python name from Python, its flag
from the command line."""

from __future__ import annotations

import pandas as pd
import pytest

from vantrosk.fleet import analyze_fleet, analyze_samples, level_flights_of, open_output
from vantrosk.fleet.cli import main
from vantrosk.fleet.errors import FleetError, OptionError

FRAME = pd.DataFrame(
    {"flight_id": [1, 1, 2], "time": [1_572_773_290, 1_572_773_350, 1_572_773_290], "value": [11000.0] * 3}
)

COLUMNS = "flight_id, time, value"
BAD_OPTIONS = [
    ({"time_unit": "bogus"}, ValueError, "time_unit: one of s, ms, us, ns, got 'bogus'"),
    ({"time_unit": None}, ValueError, "time_unit: one of s, ms, us, ns, got None"),
    ({"split_gap": "soon"}, ValueError, "split_gap: not a positive duration: 'soon' (for example 30min, 1h, 90s)"),
    ({"split_gap": 30}, ValueError, "split_gap: not a positive duration: 30 (for example 30min, 1h, 90s)"),
    ({"flight_column": "leg"}, ValueError, "the frame: no column 'leg' (flight_column); columns found: " + COLUMNS),
    ({"time_column": "ts"}, ValueError, "the frame: no column 'ts' (time_column); columns found: " + COLUMNS),
    ({"minutes": "5"}, TypeError, "minutes: an integer, got str"),
    ({"altitude": True}, TypeError, "altitude: an integer, got bool"),
    ({"dbscan_eps": "0.5"}, TypeError, "dbscan_eps: a number, got str"),
    ({"noise_method": "kalman"}, ValueError, "noise_method: one of simple, dbscan, got 'kalman'"),
    ({"timezone": "Mars/Olympus"}, ValueError, "timezone: unknown time zone 'Mars/Olympus'"),
    ({"workers": 0}, ValueError, "workers: a whole number of at least 1, got 0"),
]


@pytest.mark.parametrize("options, kind, message", BAD_OPTIONS)
def test_analyze_samples_refuses_a_bad_option_before_any_flight(options, kind, message):
    # The call itself raises: no run was started, so no flight was analysed.
    with pytest.raises(kind) as raised:
        analyze_samples(FRAME, **options)
    assert str(raised.value) == message
    assert isinstance(raised.value, FleetError)


@pytest.mark.parametrize("options, kind, message", [case for case in BAD_OPTIONS if "workers" not in case[0]])
def test_a_dask_frame_is_refused_before_its_graph_is_built(options, kind, message):
    dd = pytest.importorskip("dask.dataframe")
    frame = dd.from_pandas(FRAME, npartitions=2)
    with pytest.raises(kind) as raised:
        level_flights_of(frame, **options)
    assert str(raised.value) == message


def test_analyze_fleet_checks_its_settings_and_run_options_up_front():
    with pytest.raises(TypeError, match="^simple_window_size: an integer, got float$"):
        analyze_fleet([1], simple_window_size=5.0)
    with pytest.raises(ValueError, match="^give_up_after: a whole number of at least 0, got -1$"):
        analyze_fleet([1], give_up_after=-1)
    with pytest.raises(TypeError, match="unexpected keyword argument 'tabel'"):
        analyze_fleet([1], tabel="x")
    # numpy's integers are integers: the run takes them as the analyzer's exact int
    assert analyze_fleet([], minutes=pd.Series([3]).iloc[0], workers=1) is not None


@pytest.mark.parametrize(
    "options, message",
    [
        ({"format": "xml"}, "format: one of jsonl, csv, parquet, got 'xml'"),
        ({"format": "parquet"}, "output is needed for parquet results (not standard output)"),
        ({"resume": True}, "output is needed to resume a run"),
    ],
)
def test_open_output_names_its_parameters(options, message):
    with pytest.raises(OptionError) as raised:
        open_output(None, **options)
    assert str(raised.value) == message


@pytest.mark.parametrize(
    "args, line",
    [
        (["--time-column", "ts"], "vantrosk-fleet: error: t.csv: no column 'ts' (--time-column); columns found: "
                                  "flight_id, time, value"),
        (["--split-gap", "soon"], "vantrosk-fleet: error: --split-gap: not a positive duration: 'soon' "
                                  "(for example 30min, 1h, 90s)"),
        (["--timezone", "Mars/Olympus"], "vantrosk-fleet: error: --timezone: unknown time zone 'Mars/Olympus'"),
    ],
)  # fmt: skip
def test_the_command_names_the_flag(tmp_path, capsys, monkeypatch, args, line):
    FRAME.to_csv(tmp_path / "t.csv", index=False)
    monkeypatch.chdir(tmp_path)
    status = main(["--samples", "t.csv", *args, "--workers", "1", "--no-progress"])
    captured = capsys.readouterr()
    assert (status, captured.err, captured.out) == (2, line + "\n", "")
