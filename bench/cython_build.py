"""Compiles the pure-Python reference model with Cython 3 into bench/_build.

The compiled module keeps the reference's behaviour: annotations are not used as C types (an
annotated ``str`` parameter would otherwise reject the other keys the lookups accept). Constructs
Cython cannot read are rewritten first into equivalents it can; the C file and the shared object
are generated here and never committed.
"""

from __future__ import annotations

import hashlib
import re
import subprocess
import sys
import sysconfig
from pathlib import Path

from bench.builds import REFERENCE_PATH

BUILD_DIR = Path(__file__).resolve().parent / "_build"
MODULE = "mod_orvik_events"  # the init function's name must match the dotted name's last part
DIRECTIVES = {"language_level": "3", "annotation_typing": "False"}
CFLAGS = ["-O2", "-DNDEBUG", "-fPIC", "-shared", "-Wno-unused-function"]

_DECORATED_CLASS = re.compile(r"^@(?P<expr>[^\n]+)\n(?P<head>class (?P<name>\w+)\b[^\n]*:\n)", re.M)


def _undecorate_class(text: str) -> str:
    """``@expr`` over a top-level class becomes ``Name = (expr)(Name)`` right after the class body:
    the same binding, written in a form Cython accepts whatever the expression is."""
    match = _DECORATED_CLASS.search(text)
    if match is None:
        return text
    body_start = match.end()
    body_end = len(text)
    for line in re.finditer(r"^[^\s#][^\n]*$", text[body_start:], re.M):
        body_end = body_start + line.start()
        break
    binding = f"{match['name']} = ({match['expr']})({match['name']})\n"
    body = text[match.start("head"):body_end].rstrip("\n") + "\n\n"
    return text[:match.start()] + body + binding + "\n" + text[body_end:]


def cython_source(text: str) -> str:
    """The reference rewritten into what Cython reads, with the same behaviour."""
    return _undecorate_class(text)


def _compiler() -> list[str]:
    cc = sysconfig.get_config_var("CC") or "cc"
    return cc.split()


def build(source: Path = REFERENCE_PATH, out_dir: Path = BUILD_DIR, quiet: bool = True) -> Path:
    """The compiled module's path; rebuilt only when the source, Cython or the flags changed."""
    from Cython.Shadow import __version__ as cython_version

    text = cython_source(source.read_text(encoding="utf-8"))
    key = hashlib.sha256(
        "\0".join([text, cython_version, repr(DIRECTIVES), repr(CFLAGS), sys.version]).encode()
    ).hexdigest()[:16]
    folder = out_dir / key
    target = folder / f"{MODULE}{sysconfig.get_config_var('EXT_SUFFIX')}"
    if target.exists():
        return target
    folder.mkdir(parents=True, exist_ok=True)
    py_file = folder / f"{MODULE}.py"
    c_file = folder / f"{MODULE}.c"
    py_file.write_text(text, encoding="utf-8")
    directives = [arg for name, value in DIRECTIVES.items() for arg in ("-X", f"{name}={value}")]
    include = sysconfig.get_paths()["include"]
    partial = target.with_suffix(".partial")
    steps = [[sys.executable, "-m", "cython", *directives, "-o", str(c_file), str(py_file)],
             [*_compiler(), *CFLAGS, f"-I{include}", str(c_file), "-o", str(partial)]]
    try:
        for step in steps:
            subprocess.run(step, check=True, capture_output=quiet, text=True)
    except subprocess.CalledProcessError as error:
        raise RuntimeError(f"Cython build failed: {error.stderr or error}") from error
    partial.rename(target)
    return target


if __name__ == "__main__":
    print(build(quiet=False))
