"""Progress lines: share done and time left, rewritten in place on a
terminal, sparing in a log; the estimate of the one library call; silence
by default in the API."""
import dataclasses
import io
import time

import numpy as np
import pytest

import fdk_angle
from fdk_angle import backprojection, progress


class Terminal(io.StringIO):
    def isatty(self):
        return True


@pytest.fixture
def clock(monkeypatch):
    """progress's clock, moved by hand."""
    now = [1000.0]
    monkeypatch.setattr(progress.time, "monotonic", lambda: now[0])
    return now


@pytest.mark.parametrize("seconds, text", [(0.04, "0.0 s"), (4.25, "4.2 s"), (59.9, "59.9 s"), (60, "1 min 00 s"),
                                           (185, "3 min 05 s"), (3600, "1 h 00 min"), (7620, "2 h 07 min")])
def test_durations_read_as_a_person_reads_them(seconds, text):
    assert progress.duration(seconds) == text


def test_a_log_gets_a_line_per_tenth_at_most_every_ten_seconds(clock):
    log = io.StringIO()
    report = progress.Progress("Filtering", log)
    for done in range(1, 101):
        clock[0] += 0.5
        report(done, 100)
    lines = log.getvalue().splitlines()
    # 50 s in all: a line each 10 s, then the end.
    assert lines[0] == "Filtering: 20% in 10.0 s, about 40.0 s left"
    assert lines[1] == "Filtering: 40% in 20.0 s, about 30.0 s left"
    assert len(lines) == 5 and lines[-1] == "Filtering: done in 50.0 s"


def test_a_terminal_line_is_rewritten_in_place(clock):
    terminal = Terminal()
    report = progress.Progress("Reading", terminal)
    clock[0] += 125.0
    report(1, 1000)
    clock[0] += 1.0
    report(999, 1000)
    report.finish()
    first = "\rReading: 0% in 2 min 05 s, about 34 h 41 min left"
    second = "\rReading: 99% in 2 min 06 s, about 0.1 s left"
    # The shorter line blanks what is left of the longer one.
    assert terminal.getvalue() == (first + second + " " * (len(first) - len(second))
                                   + "\rReading: done in 2 min 06 s" + " " * (len(second) - 1 - 27) + "\n")


def test_an_estimated_step_shows_the_estimate_then_its_overrun(monkeypatch):
    monkeypatch.setattr(progress, "TERMINAL_INTERVAL", 0.01)
    terminal = Terminal()
    with progress.estimated("Backprojecting", 0.05, terminal):
        time.sleep(0.3)
    shown = terminal.getvalue().split("\r")
    assert shown[1].startswith("Backprojecting: about 0.1 s estimated")
    assert any("longer than the 0.1 s estimated" in line for line in shown)
    assert shown[-1].startswith("Backprojecting: done in 0.3 s") and shown[-1].endswith("\n")


def test_a_step_interrupted_says_where_it_stopped():
    log = io.StringIO()
    with pytest.raises(KeyboardInterrupt):
        with progress.step("Voxelising", log):
            raise KeyboardInterrupt
    assert log.getvalue().startswith("Voxelising: stopped after 0.")


@pytest.mark.parametrize("times, estimate", [
    # A part per call (0.5 s) and one per view (10 ms): timed on 4 and 12
    # of 720 views, the whole is estimated exactly.
    ({4: 0.54, 12: 0.62}, 7.7),
    # Noise made the larger call no slower, or far slower, than the
    # smaller: the larger scaled by the views bounds the whole.
    ({4: 0.6, 12: 0.6}, 36.0),
    ({4: 0.1, 12: 0.6}, 36.0),
])
def test_the_call_is_estimated_from_a_few_of_its_views(small_geometry, monkeypatch, times, estimate):
    geometry = dataclasses.replace(small_geometry, n_views=720)
    calls = []

    def timed(g, proj, vol, library):
        calls.append(g.n_views)
        return times.get(g.n_views, 100.0)  # the untimed first call's faults

    monkeypatch.setattr(backprojection, "_call", timed)
    vol = np.empty(geometry.shape, np.float32)
    assert backprojection.estimate_seconds(None, geometry, vol) == pytest.approx(estimate)
    assert calls == [1, 4, 12]


def test_the_api_is_silent_unless_asked(small_geometry, random_proj, capfd, library_path):
    quiet = fdk_angle.fdk(random_proj, small_geometry)
    assert capfd.readouterr().err == ""
    loud = fdk_angle.fdk(random_proj, small_geometry, progress=True)
    err = capfd.readouterr().err.splitlines()
    assert err[0].startswith("Weighting and filtering (ram-lak): done in ")
    assert err[1].startswith("Backprojecting 7x6x5 voxels from 17 views: about ")
    assert err[-1].startswith("Backprojecting 7x6x5 voxels from 17 views: done in ")
    # The calls that time the library leave no trace in the volume.
    assert np.array_equal(loud, quiet)
