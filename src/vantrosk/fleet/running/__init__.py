"""Running flights: tasks, the run loop, where they run (the caller, local worker processes,
a Dask cluster, an executor), batches, each flight's analysis in its worker with its
deadline and caps. Depends on the fleet's base modules and its inputs."""
