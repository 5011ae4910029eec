"""Preloaded by the fork server of local workers, so that it dies with the run's process."""

from .lifeline import guard_fork_server

guard_fork_server()
