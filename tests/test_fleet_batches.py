"""Flights go to the workers in batches sized from their measured cost."""

from __future__ import annotations

import pytest

from vantrosk.fleet.running.batches import BatchSizer, batched


def test_batches_hold_every_task_once_in_order_and_follow_the_measured_cost():
    sizer = BatchSizer(largest=64, seconds=0.05)
    batches = []
    costs = iter([0.001] * 4 + [2.0] * 12)  # seconds per flight: cheap flights, then a stalling service
    for batch in batched(range(1000), sizer):
        batches.append(batch)
        sizer.observe(len(batch), next(costs, 2.0) * len(batch))
    assert [task for batch in batches for task in batch] == list(range(1000))
    sizes = [len(batch) for batch in batches]
    assert sizes[0] == 1  # nothing measured yet: the first flight goes alone
    assert max(sizes) == 50  # 50 ms of 1 ms flights
    assert sizes[-3:] == [1, 1, 1]  # slow flights go one by one


@pytest.mark.parametrize("per_flight, size", [(None, 1), (0.0, 64), (0.0001, 64), (0.01, 5), (0.05, 1), (30.0, 1)])
def test_batch_size_for_a_cost_per_flight(per_flight, size):
    sizer = BatchSizer(largest=64, seconds=0.05)
    if per_flight is not None:
        sizer.observe(10, 10 * per_flight)
    assert sizer.size() == size
