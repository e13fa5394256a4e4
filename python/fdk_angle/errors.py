"""How the package refuses its callers' arguments: the error that names
them as the Python functions call them (the command line renames them to
its options), and the refusal of a value outside its choices."""
from __future__ import annotations

from typing import Callable


class ArgumentError(ValueError):
    """A ``ValueError`` about arguments the caller gave, named as the Python
    functions call them, or as :meth:`naming` says (the command line's
    options): ``template`` holds ``{name}`` where each of ``names`` goes."""

    def __init__(self, template: str, *names: str):
        self.template, self.names = template, names
        super().__init__(self.naming(lambda name: name))

    def naming(self, option: Callable[[str], str]) -> str:
        message = self.template
        for name in self.names:
            message = message.replace("{" + name + "}", option(name))
        return message


def check_choice(name: str, value: str, choices: tuple[str, ...]) -> None:
    if value not in choices:
        raise ValueError(f"{name} = {value!r} must be one of {', '.join(choices)}")
