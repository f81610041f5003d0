"""Compiles the pure-Python reference model with Cython 3 into bench/_build.

The reference is compiled as it is written (Cython 3 reads every construct it uses, the class
decorator included). Annotations are not used as C types: an annotated ``str`` parameter would
otherwise reject the other keys the lookups accept, and the build would not behave as the
reference does. The C file and the shared object are generated here and never committed.
"""

from __future__ import annotations

import hashlib
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

from bench.builds import REFERENCE_PATH

BUILD_DIR = Path(__file__).resolve().parent / "_build"
MODULE = "mod_orvik_events"  # the init function's name must match the dotted name's last part
DIRECTIVES = {"language_level": "3", "annotation_typing": "False"}
CFLAGS = ["-O2", "-DNDEBUG", "-fPIC", "-shared", "-Wno-unused-function"]


def _compiler() -> list[str]:
    cc = sysconfig.get_config_var("CC") or "cc"
    return cc.split()


def build(source: Path = REFERENCE_PATH, out_dir: Path = BUILD_DIR, quiet: bool = True) -> Path:
    """The compiled module's path; rebuilt only when the source, Cython or the flags changed."""
    from Cython.Shadow import __version__ as cython_version

    text = source.read_text(encoding="utf-8")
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
    for stale in out_dir.iterdir():  # builds of earlier sources
        if stale.is_dir() and stale != folder:
            shutil.rmtree(stale, ignore_errors=True)
    return target


if __name__ == "__main__":
    print(build(quiet=False))
