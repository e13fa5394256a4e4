"""The package's layers: every import of every module, at module level or
inside a function, read with ``ast`` and held against :data:`LAYERS`.
Imports by a name given at run time (``optional.require`` of a reader) are
not seen."""
import ast
from pathlib import Path

from conftest import PACKAGE_ROOT

# The package's layers, bottom first.  A module imports from its own layer
# and the layers below, never from one above, and no modules import one
# another round a circle.  A subpackage's modules share its layer;
# "__init__" is the package's own, its public functions.
LAYERS = (
    # what every layer shares
    ("errors", "orders", "exact", "optional", "progress", "detectors", "weights", "line_integrals"),
    ("geometry",),  # the library's record
    ("native",),  # ctypes bindings of the library and of the preparation object
    ("formats",),  # files in and out, the slab store among them
    ("checks", "scan", "reduction"),  # what reaches the library; the scan as CT users describe it, and reduced
    # the stages; scans read, made or looked at
    ("rings", "filtering", "preparation", "backprojection", "slabs", "phantom", "rtk", "preview", "summary", "orientation"),
    ("centre", "pipeline", "sources"),  # the stages put together; a scan's files opened as one input
    ("demo", "distributed"),  # whole runs: the demo, one volume by many processes
    ("__init__",),  # the public functions
    ("cli", "__main__"),  # the command line
)


def package_modules(folder: Path) -> dict[str, Path]:
    """Every module of the package in ``folder`` by its dotted name (a
    subpackage by the name of its folder)."""
    modules = {}
    for path in sorted(folder.rglob("*.py")):
        parts = path.relative_to(folder.parent).with_suffix("").parts
        modules[".".join(parts[:-1] if parts[-1] == "__init__" else parts)] = path
    return modules


def imported(name: str, path: Path, modules: dict[str, Path]) -> list[tuple[int, str]]:
    """The package's modules that module ``name`` imports, with the line of
    each import.  ``from p import x`` imports module ``p.x`` when there is
    one, else ``p`` itself."""
    package = name if path.name == "__init__.py" else name.rpartition(".")[0]
    found = []
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"), str(path))):
        if isinstance(node, ast.Import):
            found += [(node.lineno, alias.name) for alias in node.names]
        elif isinstance(node, ast.ImportFrom):
            base = package.split(".")[:len(package.split(".")) + 1 - node.level] if node.level else []
            source = ".".join(base + ([node.module] if node.module else []))
            for alias in node.names:
                within = f"{source}.{alias.name}"
                found.append((node.lineno, within if within in modules else source))
    return [(line, target) for line, target in dict.fromkeys(found) if target in modules and target != name]


def layer_of(name: str, layers: tuple[tuple[str, ...], ...]) -> int | None:
    """The layer of module ``name``: that of its top-level module or
    subpackage within the package."""
    top = (name.split(".")[1:] or ["__init__"])[0]
    return next((index for index, members in enumerate(layers) if top in members), None)


def circles(graph: dict[str, set[str]]) -> list[list[str]]:
    """The sets of two or more modules that import one another round a
    circle (strongly connected components, by Tarjan's method)."""
    index, low, stack, on_stack, found = {}, {}, [], set(), []

    def visit(module: str) -> None:
        index[module] = low[module] = len(index)
        stack.append(module)
        on_stack.add(module)
        for target in sorted(graph[module]):
            if target not in index:
                visit(target)
                low[module] = min(low[module], low[target])
            elif target in on_stack:
                low[module] = min(low[module], index[target])
        if low[module] == index[module]:
            component = []
            while not component or component[-1] != module:
                component.append(stack.pop())
                on_stack.discard(component[-1])
            if len(component) > 1:
                found.append(sorted(component))

    for module in sorted(graph):
        if module not in index:
            visit(module)
    return found


def layer_faults(folder: Path, layers: tuple[tuple[str, ...], ...]) -> list[str]:
    """Each module on no layer, each import from a layer up, and each
    circle with the imports that close it, one line a fault naming the
    file and line."""
    modules = package_modules(folder)
    root = folder.parent
    faults, graph, lines = [], {}, {}
    for name, path in modules.items():
        layer = layer_of(name, layers)
        if layer is None:
            faults.append(f"{path.relative_to(root)}: module {name} is on no layer")
        graph[name] = set()
        for line, target in imported(name, path, modules):
            graph[name].add(target)
            lines[name, target] = f"{path.relative_to(root)}:{line}"
            above = layer_of(target, layers)
            if layer is not None and above is not None and above > layer:
                faults.append(f"{path.relative_to(root)}:{line}: {name} (layer {layer}) imports {target}, "
                              f"which is higher (layer {above})")
    for circle in circles(graph):
        closing = [f"{lines[a, b]} {a} imports {b}" for a in circle for b in circle if b in graph[a]]
        faults.append(f"circle between {', '.join(circle)}: {'; '.join(closing)}")
    return faults


def test_every_import_goes_down_the_layers_and_none_goes_round_a_circle():
    assert layer_faults(PACKAGE_ROOT / "fdk_angle", LAYERS) == []


def test_the_check_names_an_import_upward_a_circle_and_a_module_on_no_layer(tmp_path):
    files = {
        "__init__.py": "from .high import run\n",
        "low.py": "import os\n\n\ndef late():\n    from .high import run\n",  # upward, in a function
        "high.py": "from . import low\n\nrun = low\n",
        "sub/__init__.py": "",
        "sub/reader.py": "from .. import high\nfrom ..low import late\n",
        "stray.py": "",
    }
    for name, text in files.items():
        (tmp_path / "pkg" / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / "pkg" / name).write_text(text)
    layers = (("low", "sub"), ("high",), ("__init__",))
    assert layer_faults(tmp_path / "pkg", layers) == [
        "pkg/low.py:5: pkg.low (layer 0) imports pkg.high, which is higher (layer 1)",
        "pkg/stray.py: module pkg.stray is on no layer",
        "pkg/sub/reader.py:1: pkg.sub.reader (layer 0) imports pkg.high, which is higher (layer 1)",
        "circle between pkg.high, pkg.low: pkg/high.py:1 pkg.high imports pkg.low; "
        "pkg/low.py:5 pkg.low imports pkg.high",
    ]
