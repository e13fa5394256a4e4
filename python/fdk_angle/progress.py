"""Progress lines on standard error for the steps that take a while.

Each step shows the share done and the time left.  On a terminal its line is
rewritten in place a few times a second; in a log (a file or a pipe) a line
is written at each further tenth of the work, at most every ten seconds, and
once when the step ends.
"""
from __future__ import annotations

import contextlib
import sys
import threading
import time
from typing import Callable, Iterator, TextIO

# Seconds between two lines: rewritten in place on a terminal, appended to a
# log.
TERMINAL_INTERVAL = 0.25
LOG_INTERVAL = 10.0


def say(text: str, stream: TextIO | None = None, end: str = "\n") -> None:
    """Writes one line for the user (``end`` ends it), on standard error
    unless ``stream`` says otherwise.  A line that cannot be written (a full disk, a closed
    stream, a reader gone) is dropped: what the user is told never decides
    whether a run succeeds."""
    stream = stream or sys.stderr
    try:
        stream.write(text + end)
        stream.flush()
    except (AttributeError, OSError, ValueError):  # no stream at all, one that fails, one closed
        pass


def duration(seconds: float) -> str:
    """``seconds`` as a person reads them: 4.2 s, 3 min 05 s, 2 h 07 min."""
    if seconds < 60:
        return f"{seconds:.1f} s"
    minutes = int(seconds // 60)
    if minutes < 60:
        return f"{minutes} min {int(seconds % 60):02d} s"
    return f"{minutes // 60} h {minutes % 60:02d} min"


class Progress:
    """Reports ``done`` of ``total`` for one step, with the time left at the
    rate so far; ``total`` reached ends the step's line."""

    def __init__(self, label: str, stream: TextIO | None = None):
        self.label = label
        self.stream = stream or sys.stderr
        try:
            self.terminal = self.stream.isatty()
        except (AttributeError, ValueError):  # no standard error, or a closed one
            self.terminal = False
        self.started = time.monotonic()
        # A log hears of a step first after LOG_INTERVAL: a short one only
        # says that it is done.
        self._shown_at = self.started
        self._shown_tenth = 0
        self._width = 0
        self._lock = threading.Lock()
        self.finished = False

    def elapsed(self) -> float:
        return time.monotonic() - self.started

    def __call__(self, done: int, total: int) -> None:
        if done >= total:
            self.finish()
        elif done > 0:
            elapsed = self.elapsed()
            self.show(done / total, f"about {duration(elapsed * (total - done) / done)} left")

    def show(self, fraction: float, note: str) -> None:
        """Shows ``fraction`` done and ``note`` (the time left), unless a
        line was shown too recently."""
        now = time.monotonic()
        tenth = int(fraction * 10)
        if self.terminal:
            if now - self._shown_at < TERMINAL_INTERVAL:
                return
        elif tenth <= self._shown_tenth or now - self._shown_at < LOG_INTERVAL:
            return
        self._shown_at, self._shown_tenth = now, tenth
        self.write(f"{self.label}: {int(fraction * 100)}% in {duration(now - self.started)}, {note}")

    def finish(self, completed: bool = True) -> None:
        """Ends the step's line: its time when ``completed``, else where it
        stopped."""
        if self.finished:
            return
        self.finished = True
        outcome = f"done in {duration(self.elapsed())}" if completed else f"stopped after {duration(self.elapsed())}"
        self.write(f"{self.label}: {outcome}", end=True)

    def write(self, text: str, end: bool = False) -> None:
        """Writes one line of the step (on a terminal, over the last)."""
        with self._lock:
            if self.terminal:
                # Rewrites the line, blanking what is left of a longer one.
                say("\r" + text.ljust(self._width), self.stream, "\n" if end else "")
                self._width = 0 if end else len(text)
            else:
                say(text, self.stream)


@contextlib.contextmanager
def _ticking(progress: Progress, tick: Callable[[], None]) -> Iterator[Progress]:
    """Calls ``tick`` from a thread of its own while the block runs, then
    finishes the step's line."""
    stop = threading.Event()

    def run() -> None:
        while not stop.wait(TERMINAL_INTERVAL if progress.terminal else 1.0):
            tick()

    ticker = threading.Thread(target=run, name="fdk_angle-progress", daemon=True)
    ticker.start()
    completed = False
    try:
        yield progress
        completed = True
    finally:
        stop.set()
        ticker.join()
        progress.finish(completed)


def estimated(label: str, seconds: float, stream: TextIO | None = None) -> contextlib.AbstractContextManager:
    """A step that cannot report its own progress (one native call), shown
    against an estimate of its length made beforehand: the share of the
    estimate elapsed and the time left, updated while it runs."""
    progress = Progress(label, stream)
    progress.write(f"{label}: about {duration(seconds)} estimated")

    def tick() -> None:
        elapsed = progress.elapsed()
        if elapsed < seconds:
            progress.show(elapsed / seconds, f"about {duration(seconds - elapsed)} left")
        else:
            progress.show(0.99, f"longer than the {duration(seconds)} estimated")

    return _ticking(progress, tick)


def step(label: str, stream: TextIO | None = None) -> contextlib.AbstractContextManager:
    """A step with no measure of its progress: its time so far while it
    runs, its time in all when done."""
    progress = Progress(label, stream)

    def tick() -> None:
        if progress.terminal:
            progress.write(f"{label}: {duration(progress.elapsed())} so far")

    return _ticking(progress, tick)
