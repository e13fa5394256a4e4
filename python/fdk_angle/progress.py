"""Progress lines on standard error for the steps that take a while."""
from __future__ import annotations

import contextlib
import sys
import threading
import time
from typing import Iterator, TextIO


class Progress:
    """Reports ``done`` of ``total`` for one step, at most twice a second,
    on one line rewritten in place on a terminal."""

    def __init__(self, label: str, stream: TextIO | None = None):
        self.label = label
        self.stream = stream or sys.stderr
        self.started = time.monotonic()
        self._last = 0.0

    def __call__(self, done: int, total: int) -> None:
        now = time.monotonic()
        if done < total and now - self._last < 0.5:
            return
        self._last = now
        end = "\n" if done >= total or not self.stream.isatty() else ""
        if done >= total or self.stream.isatty():
            self.stream.write(f"\r{self.label}: {done}/{total} ({now - self.started:.1f} s){end}")
            self.stream.flush()


@contextlib.contextmanager
def step(label: str, stream: TextIO | None = None) -> Iterator[None]:
    """Announces one step that cannot report its own progress (a native
    call, an FFT), counts seconds on a terminal while it runs and states its
    time when done."""
    stream = stream or sys.stderr
    started = time.monotonic()
    finished = threading.Event()

    def tick() -> None:
        while not finished.wait(1.0):
            stream.write(f"\r{label} ... {time.monotonic() - started:.0f} s")
            stream.flush()

    stream.write(f"{label} ...")
    stream.flush()
    ticker = threading.Thread(target=tick, daemon=True) if stream.isatty() else None
    if ticker:
        ticker.start()
    completed = False
    try:
        yield
        completed = True
    finally:
        finished.set()
        if ticker:
            ticker.join()
        elapsed = time.monotonic() - started
        again = f"\r{label} ..." if ticker else ""
        stream.write(f"{again} done ({elapsed:.1f} s)\n" if completed else "\n")
        stream.flush()
