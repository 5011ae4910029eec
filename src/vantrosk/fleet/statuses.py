"""Exit statuses of ``vantrosk-fleet``: what a script may branch on."""

EXIT_OK = 0  # every flight analysed
EXIT_FAILED_FLIGHTS = 1  # some flights failed; their reasons are in the output
EXIT_USAGE = 2  # bad options or input: nothing was analysed
EXIT_TOOL = 3  # the tool's own failure: unwritable output, broken workers, unreachable scheduler
EXIT_UNREACHABLE = 4  # stopped early: the flight-data service cannot be reached
EXIT_INTERRUPTED = 130  # Ctrl-C
EXIT_TERMINATED = 143  # SIGTERM
EXIT_PIPE = 141  # the reader of standard output went away

HELP = (
    "Exit status: 0 every flight analysed; 1 some flights failed; 2 usage or input error (bad options, "
    "missing columns, a trace holding several flights, inputs sharing a fid, an output locked by another run, "
    "an unreadable --resume file); 3 the tool's own failure (unwritable output, broken workers, unreachable "
    "scheduler); 4 stopped early because the flight-data service cannot be reached; 130 interrupted (Ctrl-C); "
    "143 terminated (SIGTERM); 141 broken pipe (the reader of standard output went away)."
)
