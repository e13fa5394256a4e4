"""One number of a JSON file's top-level object changed in place, every
other byte of the file kept: its key order, spacing, line endings,
comments and the way its other numbers are written are the user's.

The file is located by the JSON decoder's own scanners, which give where
each key and value begins and ends, and only the text of the one value is
replaced (or, for a key the file lacks, one member is added after the last
in the style of that last one).  The file is replaced atomically, keeping
its permissions, and through a symbolic link its target is changed.
"""
from __future__ import annotations

import json
import os
import stat
from pathlib import Path
from typing import Any, NamedTuple

from .atomic import replacing

_DECODER = json.JSONDecoder()
_WHITESPACE = " \t\n\r"
# Bytes that are not UTF-8 (inside a comment string, say) pass through as
# they are.
_ERRORS = "surrogateescape"


class _Member(NamedTuple):
    key_start: int    # the key's opening quote
    key_end: int      # just past its closing quote
    value_start: int
    value_end: int


def _skip_space(text: str, at: int) -> int:
    while at < len(text) and text[at] in _WHITESPACE:
        at += 1
    return at


def _expect(text: str, at: int, characters: str) -> int:
    """The position after the character at ``at``, one of ``characters``."""
    if at >= len(text) or text[at] not in characters:
        raise ValueError(f"expected one of {characters!r} at character {at}")
    return at + 1


def _members(text: str) -> dict[str, _Member]:
    """Where each key and value of the top-level object lies."""
    at = _expect(text, _skip_space(text, 0), "{")
    members: dict[str, _Member] = {}
    at = _skip_space(text, at)
    if text[at:at + 1] == "}":
        return members
    while True:
        key_start = at
        key, key_end = json.decoder.scanstring(text, _expect(text, at, '"'))
        value_start = _skip_space(text, _expect(text, _skip_space(text, key_end), ":"))
        value_end = _DECODER.raw_decode(text, value_start)[1]
        members[key] = _Member(key_start, key_end, value_start, value_end)
        at = _skip_space(text, value_end)
        _expect(text, at, ",}")
        if text[at] == "}":
            return members
        at = _skip_space(text, at + 1)


def _element_span(text: str, start: int, index: int) -> tuple[int, int]:
    """Where element ``index`` of the array at ``start`` lies."""
    at = _skip_space(text, _expect(text, start, "["))
    for _ in range(index):
        at = _skip_space(text, _expect(text, _skip_space(text, _DECODER.raw_decode(text, at)[1]), ","))
    return at, _DECODER.raw_decode(text, at)[1]


def with_number(text: str, key: str, number: float, index: int | None = None, absent: Any = None) -> str:
    """``text``, a JSON object, with the value of ``key`` (or element
    ``index`` of that array) written as ``number``; where the object lacks
    ``key``, with the member ``key: absent`` added after the last."""
    members = _members(text)
    if key in members:
        member = members[key]
        start, end = (member.value_start, member.value_end) if index is None else \
            _element_span(text, member.value_start, index)
        return text[:start] + json.dumps(number) + text[end:]
    # The new member is spaced as the last one is: the same space before
    # its key, and between its key and its value.
    *others, last = members.values()
    space_from = text.rindex(",", others[-1].value_end, last.key_start) + 1 if others else text.index("{") + 1
    added = (f",{text[space_from:last.key_start]}{json.dumps(key)}{text[last.key_end:last.value_start]}"
             f"{json.dumps(absent)}")
    return text[:last.value_end] + added + text[last.value_end:]


def write_number(path: str | os.PathLike, key: str, number: float, index: int | None = None,
                 absent: Any = None) -> None:
    """:func:`with_number` of the JSON file at ``path``, written in its
    place."""
    target = Path(os.path.realpath(path))
    text = target.read_bytes().decode("utf-8", _ERRORS)
    try:
        edited = with_number(text, key, number, index, absent)
    except ValueError as error:
        raise ValueError(f"{os.fspath(path)}: cannot edit {key} in place ({error})") from None
    mode = stat.S_IMODE(target.stat().st_mode)
    with replacing(target) as temporary:
        temporary.write_bytes(edited.encode("utf-8", _ERRORS))
        os.chmod(temporary, mode)
