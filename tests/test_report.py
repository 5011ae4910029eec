"""analyze: the console report, the returned record and the failure handling."""

import logging

import pandas as pd
import pytest

import vantrosk.quelmar as quelmar
from conftest import records_of

HEADER = ["", "=" * 60, "FLIGHT 7 RESULTS", "=" * 60]
RESULT = {
    "start_time": {0: "2024-05-01 10:00:00"},
    "end_time": {0: "2024-05-01 11:00:00"},
    "duration": {0: "01:00:00"},
    "altitude": {0: 35000},
}
METRICS = {"fetch": 1.23456, "filter": 0.5, "detect": 2, "total": 3.73456}


def record(result=RESULT, metrics=METRICS, error=None, fid=7):
    return {"fid": fid, "result": result, "metrics": metrics, "error": error}


class Canned(quelmar.AltitudeAnalyzer):
    """analyze_flight replaced: hands back a fixed object and records its argument."""

    def __init__(self, fid, outcome, **kwargs):
        super().__init__(fid, **kwargs)
        self.outcome = outcome
        self.asked = []

    def analyze_flight(self, fid):
        self.asked.append(fid)
        if isinstance(self.outcome, BaseException):
            raise self.outcome
        return self.outcome


def printed(capsys):
    out, err = capsys.readouterr()
    assert err == ""
    return out.split("\n")


def test_report_with_level_flights(capsys, vantrosk_debug):
    given = record()
    analyzer = Canned(7, given)
    assert analyzer.analyze() is given
    assert printed(capsys) == HEADER + [
        "",
        "LEVEL FLIGHTS DETECTED:",
        "{'start_time': {0: '2024-05-01 10:00:00'}, 'end_time': {0: '2024-05-01 11:00:00'}, "
        "'duration': {0: '01:00:00'}, 'altitude': {0: 35000}}",
        "",
        "PROCESSING METRICS:",
        "-" * 60,
        "Data Fetch:    1.2346s",
        "Filtering:     0.5000s",
        "Detection:     2.0000s",
        "TOTAL TIME:    3.7346s",
        "",
    ]
    assert analyzer.asked == [7]
    assert records_of(vantrosk_debug) == [("DEBUG", "Add result to FID 7")]


def test_report_without_level_flights(capsys):
    given = record(result={}, metrics={"fetch": 0.5, "filter": 0.5, "detect": 0.0, "total": 1.0})
    assert Canned(7, given).analyze() is given
    assert printed(capsys) == HEADER + ["", "NO LEVEL FLIGHTS DETECTED", ""]


@pytest.mark.parametrize("error", ["DATA_FETCH_FAILED", "FILTERING_FAILED"])
def test_failed_analysis_prints_the_status_and_returns_the_record(capsys, error):
    # The metrics of a stopped run lack the later stages; they are not read.
    given = record(result={}, metrics={"fetch": 0.5}, error=error)
    assert Canned(7, given).analyze() is given
    assert printed(capsys) == HEADER + [f"Analysis failed: {error}", ""]


@pytest.mark.parametrize("silent", [True, "no", 1, [0]])
def test_silent_prints_nothing_but_logs(capsys, vantrosk_debug, silent):
    given = record(error="DATA_FETCH_FAILED")
    assert Canned(7, given).analyze(silent) is given
    assert capsys.readouterr().out == ""
    assert records_of(vantrosk_debug) == [("DEBUG", "Add result to FID 7")]


@pytest.mark.parametrize(
    "call",
    [lambda a: a.analyze(), lambda a: a.analyze(False), lambda a: a.analyze(silent=0), lambda a: a.analyze(silent="")],
    ids=["default", "False", "0", "empty-text"],
)
def test_falsy_silent_prints_the_report(capsys, call):
    call(Canned(7, record(result={})))
    assert printed(capsys) == HEADER + ["", "NO LEVEL FLIGHTS DETECTED", ""]


def test_header_shows_the_record_fid_and_the_log_the_attribute(capsys, vantrosk_debug):
    analyzer = Canned(7, record(result={}, fid=8))
    analyzer.fid = 9  # read afresh: the call and the log line see 9
    analyzer.analyze()
    assert printed(capsys)[2] == "FLIGHT 8 RESULTS"
    assert analyzer.asked == [9]
    assert records_of(vantrosk_debug) == [("DEBUG", "Add result to FID 9")]


@pytest.mark.parametrize(
    "fetch,line", [(1.23456, "Data Fetch:    1.2346s"), (0.5, "Data Fetch:    0.5000s"), (3, "Data Fetch:    3.0000s")]
)
def test_metrics_have_four_decimals(capsys, fetch, line):
    Canned(7, record(metrics={**METRICS, "fetch": fetch})).analyze()
    assert line in printed(capsys)


def test_lines_go_through_print_one_argument_each(monkeypatch):
    calls = []
    monkeypatch.setattr(quelmar, "print", lambda *args, **kwargs: calls.append((args, kwargs)), raising=False)
    Canned(7, record()).analyze()
    assert all(len(args) == 1 and kwargs == {} for args, kwargs in calls)
    assert [args[0] for args, _ in calls][3:6] == ["\nLEVEL FLIGHTS DETECTED:", RESULT, "\nPROCESSING METRICS:"]
    assert calls[4][0][0] is RESULT  # the result itself, not its text


def test_staged_pipeline_report_end_to_end(capsys):
    class Staged(quelmar.AltitudeAnalyzer):
        def fetch_data(self, fid):
            return pd.DataFrame({"time": [1], "value": [2]}), 0.25

        def simple_noise_filter(self, df):
            return df, 0.125

        def detect_level_flights(self, df):
            return pd.DataFrame({"start_time": ["a"], "altitude": [12000]}), 1.0

    result = Staged(7).analyze()
    assert result["metrics"]["total"] == 1.375
    assert printed(capsys)[-6:] == [
        "-" * 60,
        "Data Fetch:    0.2500s",
        "Filtering:     0.1250s",
        "Detection:     1.0000s",
        "TOTAL TIME:    1.3750s",
        "",
    ]


def test_exception_becomes_base_exception_with_context(capsys, vantrosk_debug):
    boom = RuntimeError("boom")
    with pytest.raises(BaseException) as caught:
        Canned(7, boom).analyze()
    assert type(caught.value) is BaseException
    assert caught.value.args == ("error",)
    assert caught.value.__context__ is boom
    assert capsys.readouterr().out == ""
    assert records_of(vantrosk_debug) == [("ERROR", "Something get wrong boom")]


@pytest.mark.parametrize(
    "given,printed_lines,message",
    [
        ({"fid": 7, "result": {}, "metrics": {}}, 4, "Something get wrong 'error'"),
        ({"result": {}, "error": None}, 0, "Something get wrong 'fid'"),
        (record(metrics={"fetch": 1.0}), 11, "Something get wrong 'filter'"),
        (
            record(metrics={**METRICS, "detect": "slow"}),
            12,
            "Something get wrong Unknown format code 'f' for object of type 'str'",
        ),
        (None, 0, "Something get wrong 'NoneType' object is not subscriptable"),
    ],
    ids=["no-error-key", "no-fid-key", "missing-metric", "text-metric", "None"],
)
def test_faults_inside_the_report_are_caught(capsys, vantrosk_debug, given, printed_lines, message):
    with pytest.raises(BaseException) as caught:
        Canned(7, given).analyze()
    assert type(caught.value) is BaseException and caught.value.args == ("error",)
    assert isinstance(caught.value.__context__, Exception)
    # Lines printed before the fault stay printed.
    assert len(capsys.readouterr().out.split("\n")) - 1 == printed_lines
    assert records_of(vantrosk_debug)[-1] == ("ERROR", message)


def test_wrongly_typed_fid_attribute_is_caught(vantrosk_debug):
    analyzer = quelmar.AltitudeAnalyzer(7)
    analyzer.fid = "7"
    with pytest.raises(BaseException) as caught:
        analyzer.analyze()
    assert isinstance(caught.value.__context__, TypeError)
    assert records_of(vantrosk_debug) == [
        ("ERROR", "Something get wrong Argument 'fid' has incorrect type (expected int, got str)")
    ]


def test_non_exception_passes_through_unlogged(vantrosk_debug):
    with pytest.raises(KeyboardInterrupt):
        Canned(7, KeyboardInterrupt()).analyze()
    assert records_of(vantrosk_debug) == []


class RecordDict(dict):
    pass


@pytest.mark.parametrize("given,name", [(RecordDict(record()), "RecordDict"), (pd.Series(record()), "Series")])
def test_result_must_be_exactly_a_dict(vantrosk_debug, given, name):
    with pytest.raises(TypeError) as caught:
        Canned(7, given).analyze(True)
    assert str(caught.value) == f"Expected dict, got {name}"
    assert records_of(vantrosk_debug) == [("DEBUG", "Add result to FID 7")]


def test_result_check_follows_the_printed_report(capsys):
    with pytest.raises(TypeError, match="^Expected dict, got RecordDict$"):
        Canned(7, RecordDict(record(error="DATA_FETCH_FAILED"))).analyze()
    assert printed(capsys)[-2] == "Analysis failed: DATA_FETCH_FAILED"


def test_error_line_reaches_the_root_handlers(caplog):
    caplog.set_level(logging.ERROR)
    with pytest.raises(BaseException) as caught:
        Canned(7, ValueError("bad \udcff text")).analyze()
    assert type(caught.value) is BaseException and caught.value.args == ("error",)
    assert ("vantrosk", logging.ERROR, "Something get wrong bad \udcff text") in caplog.record_tuples
