"""Every error of the fleet a caller can catch, each with the exit status ``vantrosk-fleet`` gives it.

A Python caller catches these (or the built-in classes they extend: ``ValueError``,
``TypeError``, ``RuntimeError``); the command maps each to its status in one place
(``cli``). An error about an option names the parameter as the caller wrote it: the
Python name (``time_unit``) in ``str(error)``, the command's flag (``--time-unit``) in
``error.worded(flags)``.

Two signals never reach a caller and stay beside the code that raises and catches them:
``running.capped_http.AnswerTooLarge`` (a request error, so the analyzer's fetch reports
it as the flight's failure) and the deadline's ``FlightTimeout`` below, which ends a
flight inside its worker."""

from __future__ import annotations

from collections.abc import Mapping

EXIT_OK = 0  # every flight analysed
EXIT_FAILED_FLIGHTS = 1  # some flights failed; their reasons are in the output
EXIT_USAGE = 2  # bad options or input; what was done before it showed is kept
EXIT_TOOL = 3  # the tool's own failure: unwritable output, broken workers, unreachable scheduler
EXIT_UNREACHABLE = 4  # stopped early: the flight-data service cannot be reached
EXIT_NO_FLIGHTS = 5  # the input holds no flight at all
EXIT_INTERRUPTED = 130  # Ctrl-C
EXIT_PIPE = 141  # the reader of standard output went away
EXIT_TERMINATED = 143  # SIGTERM

EXIT_HELP = (
    "Exit status: 0 every flight analysed; 1 some flights failed; 2 usage or input error (bad options, "
    "missing columns, a trace holding several flights, inputs sharing a fid, an output locked by another run, "
    "an unreadable --resume file, --resume with other settings than the output's); 3 the tool's own failure "
    "(unwritable output, broken workers, unreachable scheduler); 4 stopped early because the flight-data service "
    "cannot be reached; 5 no flight in the input (an empty table or fid list); 130 interrupted (Ctrl-C); "
    "143 terminated (SIGTERM); 141 broken pipe (the reader of standard output went away)."
)


class FleetError(Exception):
    """Base of the fleet's errors: ``exit_status`` is the command's status for it."""

    exit_status = EXIT_USAGE
    # How the command words it: its usage line first, then "error: ..." (a bad command
    # line), "error: ..." alone (input that cannot be used), or the message alone (a
    # refusal that explains itself).
    shows_usage = False
    prefix = "error: "

    def worded(self, flags: Mapping[str, str] | None = None) -> str:
        """The message, with parameters named by ``flags`` (Python name -> flag) where known."""
        return str(self)


class UsageError(FleetError):
    """A command line that does not make a run."""

    shows_usage = True


class _Option:
    """Stands for the parameter's name among the parts of an ``OptionError``'s message."""

    def __repr__(self) -> str:
        return "OPTION"


OPTION = _Option()


class OptionError(FleetError, ValueError):
    """An option whose value cannot be used. Its message is made of text ``parts`` and
    ``OPTION`` where the parameter is named: its Python name in ``str()``, the flag in
    ``worded(flags)``."""

    def __init__(self, parameter: str, *parts: str | _Option):
        self.parameter = parameter
        self.parts = parts
        super().__init__(self._text(parameter))

    def _text(self, name: str) -> str:
        return "".join(name if part is OPTION else str(part) for part in self.parts)

    def worded(self, flags: Mapping[str, str] | None = None) -> str:
        return self._text((flags or {}).get(self.parameter, self.parameter))


class OptionTypeError(OptionError, TypeError):
    """An option of the wrong type (``minutes="5"``)."""


class MissingExtra(OptionError, RuntimeError):
    """An optional dependency that an option needs is not installed."""

    shows_usage = True


class InputError(FleetError, ValueError):
    """A flight id, fid file, trace or table that cannot be used; reported in one line."""


class TraceRefused(InputError):
    """A trace that is not one flight's time and value: the run stops rather than guess."""


class TableError(InputError):
    """A table that cannot be read as flights: no such file, a missing column, mixed formats."""


class ResultsError(InputError):
    """A results file that is missing or cannot be read; the text says which and why."""


class Refused(FleetError):
    """Input the run will not take; the message is the whole line."""

    prefix = ""


class SharedFid(Refused):
    """Inputs share a fid, so their results and pictures would be mixed up."""


class OutputLocked(Refused):
    """Another run holds the output."""


class ResumeRefused(Refused):
    """The output cannot be resumed (it does not read back); nothing in it was changed."""


class FlightFailed(FleetError, ValueError):
    """A flight of a level-flight table that could not be analysed: the text names the flight
    and why. Raised (on a Dask worker too) instead of leaving the flight out of the table."""

    exit_status = EXIT_FAILED_FLIGHTS


class SettingsDiffer(ResumeRefused):
    """The output's results were made with other settings than the run's: appending would
    mix results of two kinds. ``differences`` is {setting: (recorded, given)}."""

    def __init__(self, path: object, differences: Mapping[str, tuple[object, object]]):
        self.path, self.differences = path, dict(differences)
        super().__init__(self.worded())

    def worded(self, flags: Mapping[str, str] | None = None) -> str:
        named = "; ".join(
            f"{(flags or {}).get(name, name)} was {_setting_text(old)}, now {_setting_text(new)}"
            for name, (old, new) in self.differences.items()
        )
        return f"cannot resume {self.path}: its results were made with other settings ({named}); nothing was changed"


def _setting_text(value: object) -> str:
    if value is None:
        return "the default"
    if isinstance(value, list):
        return ",".join(map(str, value))
    return str(value)


class SettingsNotRecorded(UserWarning):
    """A resumed output written before outputs recorded their settings: it resumes unchecked."""


class NoFlights(FleetError):
    """The input holds no flight at all (an empty table, an empty fid list)."""

    exit_status = EXIT_NO_FLIGHTS
    prefix = ""


class ServiceUnreachable(FleetError):
    """The run stopped early: ``failures`` flights in a row could not connect to ``address``."""

    exit_status = EXIT_UNREACHABLE
    prefix = ""

    def __init__(self, address: str, failures: int):
        self.address, self.failures = address, failures
        super().__init__(
            f"cannot reach the flight-data service at {address}: {failures} flights in a row failed to connect; "
            "stopped early"
        )


class WorkersCannotStart(FleetError, RuntimeError):
    """Local worker processes ended before the first flight, started from an unguarded script."""

    exit_status = EXIT_TOOL
    prefix = ""


class InputWarning(UserWarning):
    """Input the run takes, but not as given (a file named twice is read once); the command
    shows it as one line on standard error."""


class TraceTooLarge(ValueError):
    """A trace that inflates beyond its cap: that flight's failure, with the reason."""


class FlightTimeout(BaseException):
    """A flight passed its deadline; raised inside the flight's own thread and caught by
    its worker, which makes it the flight's failure. A BaseException, so that no
    ``except Exception`` inside the analysis swallows it."""


class Terminated(BaseException):
    """SIGTERM arrived: the command stops as Ctrl-C stops (the flights done are written,
    the summary shown)."""

    exit_status = EXIT_TERMINATED
