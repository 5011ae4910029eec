"""The fleet's analysis settings come from the analyzer's own signature, in one place:
Settings, analyze_fleet's keywords and the command's options hold together."""

from __future__ import annotations

import inspect

from fleet_helpers import fleet_main

from vantrosk.fleet import analyze_fleet
from vantrosk.fleet.cli import ANALYSIS_OPTIONS, build_parser
from vantrosk.fleet.settings import Settings
from vantrosk.quelmar import AltitudeAnalyzer


def _analyzer_parameters():
    parameters = list(inspect.signature(AltitudeAnalyzer.__init__).parameters.values())
    return [p for p in parameters if p.name not in ("self", "fid")]


def test_settings_are_the_analyzers_parameters_with_its_defaults():
    parameters = _analyzer_parameters()
    assert Settings.names() == [p.name for p in parameters]
    assert Settings().analyzer_kwargs() == {}  # nothing given: the analyzer's defaults hold
    complete = Settings(minutes=7).complete()
    assert {name: getattr(complete, name) for name in Settings.names()} == {
        p.name: 7 if p.name == "minutes" else p.default for p in parameters
    }


def test_analyze_fleet_and_the_command_take_every_setting():
    keywords = inspect.signature(analyze_fleet).parameters
    assert all(keywords[name].kind is inspect.Parameter.KEYWORD_ONLY for name in Settings.names())
    assert list(ANALYSIS_OPTIONS) == Settings.names()
    defaults = vars(build_parser().parse_args([]))
    assert all(defaults[name] is None for name in Settings.names() if name != "api_url")


def test_an_unknown_analysis_keyword_is_refused():
    import pytest

    with pytest.raises(TypeError, match="analyze_fleet\\(\\) got an unexpected keyword argument 'tabel'"):
        analyze_fleet([1], tabel="x")


def test_help_shows_the_analyzers_defaults_and_every_exit_status(capsys):
    helped = fleet_main(capsys, "--help")
    assert helped.returncode == 0
    text = " ".join(helped.stdout.split())
    assert "(default: None)" not in text
    for p in _analyzer_parameters():
        if p.name != "api_url":
            assert f"(default: {p.default})" in text, p.name
    assert f"else {inspect.signature(AltitudeAnalyzer.__init__).parameters['api_url'].default}" in text.replace(
        "- ", "-"
    )
    for status in ("0 every flight analysed", "1 some flights failed", "2 usage or input error",
                   "3 the tool's own failure", "4 stopped early", "130 interrupted", "143 terminated",
                   "141 broken pipe"):  # fmt: skip
        assert status in text, status
