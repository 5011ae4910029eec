"""The analyzer's HTTP adapter with a cap on the size of an answer.

The analyzer reads a whole answer into memory before decoding it; a service that
sends hundreds of megabytes (or streams without end) would take the worker with it.
The capped adapter reads the body itself, in chunks, and gives up past the cap with a
request error, which the analyzer reports as this flight's failed fetch."""

from __future__ import annotations

from typing import Any

import requests
from requests.adapters import HTTPAdapter
from requests.models import PreparedRequest, Response

from ..limits import format_size

_CHUNK = 1 << 16


class AnswerTooLarge(requests.exceptions.RequestException):
    """An answer longer than the cap for a trace."""


class CappedAdapter(HTTPAdapter):
    def __init__(self, cap: int, **kwargs: Any):
        super().__init__(**kwargs)
        self.cap = cap

    def send(
        self,
        request: PreparedRequest,
        stream: bool = False,
        timeout: float | tuple[float | None, float | None] | None = None,
        verify: bool | str = True,
        cert: str | tuple[str, str] | None = None,
        proxies: dict[str, str] | None = None,
    ) -> Response:
        response = super().send(request, stream=True, timeout=timeout, verify=verify, cert=cert, proxies=proxies)
        if stream:
            return response
        declared = response.headers.get("Content-Length", "")
        if declared.isdigit() and int(declared) > self.cap:
            response.close()
            raise self._too_large(request, response, f"is {int(declared):,} bytes, more than")
        chunks: list[bytes] = []
        size = 0
        # Decoded bytes count: a compressed answer is capped at what it inflates to.
        for chunk in response.iter_content(_CHUNK):
            size += len(chunk)
            if size > self.cap:
                response.close()
                raise self._too_large(request, response, "runs past")
            chunks.append(chunk)
        response._content = b"".join(chunks)
        return response

    def _too_large(self, request: PreparedRequest, response: Response, how: str) -> AnswerTooLarge:
        return AnswerTooLarge(
            f"the answer {how} {format_size(self.cap)}, the cap for a trace (--max-trace-size)",
            request=request,
            response=response,
        )


def cap_answers(analyzer: Any, cap: int | None) -> None:
    """Mount the capped adapter on the analyzer's session, with the module's retry policy,
    for both schemes, as the analyzer's own session factory mounts its adapter."""
    if cap is None:
        return
    from vantrosk import quelmar

    adapter = CappedAdapter(cap, max_retries=quelmar.DEFAULT_RETRY_STRATEGY)
    analyzer.session.mount("https://", adapter)
    analyzer.session.mount("http://", adapter)
