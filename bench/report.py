"""Figures, their targets, the printed table and the JSON file of results."""

from __future__ import annotations

import json
import operator
from collections.abc import Callable
from dataclasses import asdict, dataclass, field
from pathlib import Path
from typing import Any

_TESTS: dict[str, tuple[Callable[[float, float], bool], str]] = {
    ">=": (operator.ge, "≥"), "<=": (operator.le, "≤"), ">": (operator.gt, ">"), "<": (operator.lt, "<"),
}


@dataclass
class Figure:
    """One row: a native figure against its peer, the ratio between them and its target."""

    group: str
    name: str
    unit: str  # "s" (time), "B" (bytes) or "" (a plain number)
    native: float | None
    peer: float | None = None
    peer_name: str = ""
    ratio: float | None = None
    ratio_means: str = ""  # how the ratio is formed, e.g. "reference / native"
    target: tuple[str, float] | None = None
    note: str = ""
    met: bool | None = field(default=None)

    def __post_init__(self) -> None:
        if self.target is not None and self.ratio is not None:
            test, _ = _TESTS[self.target[0]]
            self.met = test(self.ratio, self.target[1])

    @property
    def target_text(self) -> str:
        if self.target is None:
            return ""
        return f"{_TESTS[self.target[0]][1]} {self.target[1]:g}"

    @property
    def verdict(self) -> str:
        if self.target is None:
            return ""
        if self.met is None:
            return "n/a"
        return "met" if self.met else "NOT MET"


def quantity(value: float | None, unit: str) -> str:
    if value is None:
        return "n/a"
    if unit == "s":
        for scale, suffix in ((1e-9, "ns"), (1e-6, "µs"), (1e-3, "ms")):
            if abs(value) < scale * 1000:
                return f"{value / scale:.1f} {suffix}"
        return f"{value:.2f} s"
    if unit == "B":
        for scale, suffix in ((1, "B"), (1024, "KiB"), (1024 ** 2, "MiB")):
            if abs(value) < scale * 1024:
                return f"{value / scale:.1f} {suffix}"
        return f"{value / 1024 ** 3:.2f} GiB"
    return f"{value:.2f}"


def table(figures: list[Figure]) -> str:
    header = ("figure", "measured", "peer", "ratio", "target", "result")
    rows: list[tuple[str, ...]] = []
    group = None
    order = list(dict.fromkeys(figure.group for figure in figures))
    for figure in sorted(figures, key=lambda figure: order.index(figure.group)):
        if figure.group != group:
            group = figure.group
            rows.append((f"[{group}]", "", "", "", "", ""))
        peer = quantity(figure.peer, figure.unit) if figure.peer_name or figure.peer is not None else ""
        if figure.peer_name:
            peer = f"{peer} {figure.peer_name}"
        ratio = f"{figure.ratio:.2f}" if figure.ratio is not None else "n/a" if figure.target else ""
        if figure.ratio_means and figure.ratio is not None:
            ratio += f" ({figure.ratio_means})"
        rows.append(("  " + figure.name, quantity(figure.native, figure.unit), peer, ratio,
                     figure.target_text, figure.verdict))
    widths = [max(len(row[i]) for row in [header, *rows]) for i in range(len(header))]
    lines = ["  ".join(cell.ljust(width) for cell, width in zip(header, widths)).rstrip()]
    lines.append("  ".join("-" * width for width in widths))
    lines.extend("  ".join(cell.ljust(width) for cell, width in zip(row, widths)).rstrip() for row in rows)
    notes = [f"  * {figure.name}: {figure.note}" for figure in figures if figure.note]
    if notes:
        lines += ["", "notes:", *notes]
    targets = [figure for figure in figures if figure.target is not None]
    met = sum(1 for figure in targets if figure.met)
    lines += ["", "times are medians of rounds; a ratio is the median of the per-round ratios of peers",
              "measured side by side in the same round.", f"targets met: {met} of {len(targets)}"]
    return "\n".join(lines)


def write_json(path: Path, meta: dict[str, Any], figures: list[Figure], raw: dict[str, Any]) -> None:
    rows = [{**asdict(figure), "target": figure.target_text or None, "result": figure.verdict or None}
            for figure in figures]
    path.write_text(json.dumps({"meta": meta, "figures": rows, "raw": raw}, indent=2, default=str) + "\n",
                    encoding="utf-8")
