"""Where results go: one module per result format (its writer, its resume check, its reader),
the table of formats, the lock of an output, an output opened for a run (``open_output``,
with resume), results read back, the run's summary and the fleet picture. Depends on the
fleet's base modules only."""
