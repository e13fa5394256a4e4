"""Arguments left over on the command line, told apart from a pattern the
shell expanded: ``fdk-angle reconstruct scan/*.tif ...`` without quotes
reaches the command as one path a view, the first taken as the
projections and the rest left over, and argparse would list them all as
unrecognised without saying why they are there."""
from __future__ import annotations

import os
import shlex
from pathlib import Path
from typing import Sequence


def unrecognized_arguments(left_over: Sequence[str]) -> str:
    """The message for arguments ``left_over`` after parsing: argparse's,
    unless they are all existing paths, which a shell expands a pattern to;
    then how to pass the pattern itself, or the folder."""
    paths = [Path(argument) for argument in left_over]
    if not paths or not all(path.exists() for path in paths):
        return f"unrecognized arguments: {' '.join(left_over)}"
    shown = " ... ".join(shlex.quote(left_over[i]) for i in sorted({0, len(left_over) - 1}))
    found = (f"{len(paths)} path{'s' if len(paths) > 1 else ''} left over ({shown}): the shell expanded a pattern "
             f"left unquoted into one argument a file")
    parents, suffixes = {path.parent for path in paths}, {path.suffix for path in paths}
    prefix = os.path.commonprefix([path.stem for path in paths]).rstrip("0123456789")
    if len(parents) == 1 and len(suffixes) == 1 and prefix:
        parent = parents.pop()
        pattern = shlex.quote(str(parent / f"{prefix}*{suffixes.pop()}"))
        return f"{found}; quote it, {pattern}, or give the folder {shlex.quote(str(parent))} if it holds only these"
    return f"{found}; quote each pattern ('scan/*.tif'), or give the folder"
