"""The package as it was before the work on large catalogues, built once into bench/_before, so
that the start-up and reload figures compare it with the installed package in the same run.

``BEFORE_REVISION`` is the last commit of main before that work (the catalogue generator was its
first commit).  ``python -m bench.before_build`` builds it and prints the package's folder.
"""

from __future__ import annotations

import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parent.parent
BEFORE_REVISION = "ed00e9fa5841c60554a9df22b09cc68353fdabd3"
BUILD_DIR = Path(__file__).resolve().parent / "_before"


def before_package(revision: str = BEFORE_REVISION) -> Path:
    """The folder of the revision's ``syslog_ng_mod_orvik``, built for this interpreter."""
    full = subprocess.run(["git", "-C", str(REPO), "rev-parse", "--verify", f"{revision}^{{commit}}"],
                          capture_output=True, text=True, check=True).stdout.strip()
    target = BUILD_DIR / f"{full[:12]}-py{sys.version_info.major}{sys.version_info.minor}"
    package = target / "syslog_ng_mod_orvik"
    if package.is_dir():
        return package
    with tempfile.TemporaryDirectory(prefix="orvik-before-") as scratch:
        source = Path(scratch) / "source"
        source.mkdir()
        archive = subprocess.run(["git", "-C", str(REPO), "archive", full], capture_output=True, check=True).stdout
        subprocess.run(["tar", "-x", "-C", str(source)], input=archive, check=True)
        partial = Path(scratch) / "built"
        done = subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--no-deps", "--target", str(partial),
                               str(source)], capture_output=True, text=True, check=False)
        if done.returncode != 0:
            raise RuntimeError(f"the build of {revision} failed: {done.stderr.strip()[-500:]}")
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.move(str(partial), str(target))
    return package


if __name__ == "__main__":
    print(before_package())
