"""``fdk-angle`` (or ``python3 -m fdk_angle``): demo, simulate, reconstruct,
find-centre, scan-template, convert and preview.

Every error on a file or an argument is one line on standard error and exit
code 2; outputs appear only once complete.  :mod:`.parser` reads the
command line, :mod:`.commands` runs each command, :mod:`.output` says what
happened.
"""
from __future__ import annotations

import contextlib
import os
import signal
import sys
import threading
import warnings
from typing import Iterator, NoReturn, Sequence

from .. import interrupted_while_starting
from ..native import library as _native
from ..optional import missing
from ..progress import say
from . import output
from .commands import COMMANDS
from .parser import UsageError, parser

__all__ = ["main"]


class Terminated(KeyboardInterrupt):
    """SIGTERM (``kill``, a batch system's time limit), raised where Ctrl-C
    is, so that the same clean-up removes every file not yet complete."""


def _terminate(signum, frame) -> NoReturn:
    raise Terminated()


def main(argv: Sequence[str] | None = None) -> int:
    if signal.getsignal(signal.SIGINT) is interrupted_while_starting:
        # Loaded: from here Ctrl-C is a KeyboardInterrupt, for the clean-up below.
        signal.signal(signal.SIGINT, signal.default_int_handler)
    with _terminate_as_interrupt():
        return _run(argv)


@contextlib.contextmanager
def _terminate_as_interrupt() -> Iterator[None]:
    """SIGTERM raises :class:`Terminated` while a command runs, where it
    would end the process on the spot, files half-written; the handler
    before is put back after (a caller's, a test's)."""
    takes_it = threading.current_thread() is threading.main_thread() and \
        signal.getsignal(signal.SIGTERM) is signal.SIG_DFL  # never where it is ignored or handled
    if takes_it:
        signal.signal(signal.SIGTERM, _terminate)
    try:
        yield
    finally:
        if takes_it:
            signal.signal(signal.SIGTERM, signal.SIG_DFL)


def _run(argv: Sequence[str] | None) -> int:
    """Runs the command ``argv`` names; its exit code."""
    try:
        with warnings.catch_warnings():
            warnings.showwarning = output.show_warning
            args = parser(output.Versions).parse_args(argv)
            COMMANDS[args.command](args)
    except (UsageError, ValueError, OSError, MemoryError) as error:
        output.error(output.message(error))
        return 2
    except ImportError as error:  # an optional module, needed here
        output.error(f"this needs {missing(error)}")
        return 2
    except KeyboardInterrupt as stop:
        terminated = isinstance(stop, Terminated)
        say(f"{output.PROGRAM}: {'terminated' if terminated else 'interrupted'}")
        code = 128 + (signal.SIGTERM if terminated else signal.SIGINT)
        if _native.running_calls():
            # The library cannot be stopped, and nothing it writes is an
            # output yet: end the process now instead of at the call's end.
            for stream in (sys.stdout, sys.stderr):
                say("", stream, end="")  # flushes what is there, if it can
            os._exit(code)
        return code
    return 0
