"""Containers that log every operation made on them, and snapshots that compare two runs.

Two implementations are run on structurally identical inputs made of fresh objects. Every object
of an input is registered in a ``Log`` under a label (its position in the build order), so that
objects can be compared across runs by label instead of identity. The recording subclasses call
their base implementation, so they behave exactly like a dict, list or str; they only note each
call, with the arguments described by label or by value at the moment of the call.
"""

from __future__ import annotations

import re
from collections.abc import Iterable, Iterator, MutableMapping
from contextlib import contextmanager
from typing import Any, SupportsIndex

Entry = tuple[str, str, tuple[Any, ...]]


class Log:
    """Labels of the input objects and the operations recorded on them while ``active``."""

    def __init__(self) -> None:
        self.entries: list[Entry] = []
        self.active = False
        self._labels: dict[int, str] = {}
        self._objects: list[Any] = []  # keeps labelled objects alive, so ids stay unique

    def register(self, obj: Any) -> str:
        label = f"#{len(self._objects)}"
        self._labels[id(obj)] = label
        self._objects.append(obj)
        return label

    def label_of(self, obj: Any) -> str | None:
        return self._labels.get(id(obj))

    @property
    def objects(self) -> list[Any]:
        return list(self._objects)

    @contextmanager
    def recording(self) -> Iterator[None]:
        self.active = True
        try:
            yield
        finally:
            self.active = False

    def note(self, owner: Any, method: str, args: tuple[Any, ...]) -> None:
        if self.active:
            self.active = False  # describing must not record itself
            try:
                described = tuple(self.describe(a) for a in args)
                self.entries.append((self.label_of(owner) or "?", method, described))
            finally:
                self.active = True

    def describe(self, value: Any) -> Any:
        """A run-independent description: labelled containers by label, the rest by content."""
        return Snapshot(self, shallow=True).of(value)

    def snapshot(self, value: Any) -> Any:
        return Snapshot(self).of(value)


class Snapshot:
    """Run-independent content of a value: containers with their identity (input label, or the
    order in which a new one is first met) and their items in iteration order; compiled patterns
    by type, pattern and flags. Base methods only, so nothing is recorded."""

    def __init__(self, log: Log, shallow: bool = False) -> None:
        self.log = log
        self.shallow = shallow
        self.seen: dict[int, str] = {}
        self.new = 0

    def of(self, value: Any) -> Any:
        if isinstance(value, (dict, list, RecordingMapping)):
            return self._container(value)
        label = self.log.label_of(value)
        if isinstance(value, str):
            return (type(value).__name__, label, str.__str__(value))
        if isinstance(value, tuple):
            return ("tuple", [self.of(item) for item in tuple.__iter__(value)])
        if isinstance(value, re.Pattern):
            return (type(value).__name__, type(value.pattern).__name__, value.pattern, value.flags)
        if value is None or isinstance(value, (bool, int, float, bytes)):
            return (type(value).__name__, repr(value))
        return (type(value).__qualname__, label)

    def _container(self, value: dict[Any, Any] | list[Any] | RecordingMapping) -> Any:
        kind = type(value).__name__
        key = id(value)
        if key in self.seen:
            return (kind, "same", self.seen[key])
        label = self.log.label_of(value)
        if label is None:
            label = f"new{self.new}"
            self.new += 1
        elif self.shallow:
            return (kind, label)
        self.seen[key] = label
        if isinstance(value, RecordingMapping):
            value = value.data
        if isinstance(value, dict):
            content: list[Any] = [(self.of(k), self.of(v)) for k, v in dict.items(value)]
        else:
            content = [self.of(item) for item in list.__iter__(value)]
        return (kind, label, content)


class RecordingDict(dict[Any, Any]):
    """A dict that notes every call of its mapping protocol in a log."""

    def __init__(self, log: Log, items: Iterable[tuple[Any, Any]] = ()) -> None:
        super().__init__(items)
        self._log = log
        log.register(self)

    def get(self, *args: Any) -> Any:
        self._log.note(self, "get", args)
        return super().get(*args)

    def items(self) -> Any:
        self._log.note(self, "items", ())
        return super().items()

    def keys(self) -> Any:
        self._log.note(self, "keys", ())
        return super().keys()

    def values(self) -> Any:
        self._log.note(self, "values", ())
        return super().values()

    def setdefault(self, *args: Any) -> Any:
        self._log.note(self, "setdefault", args)
        return super().setdefault(*args)

    def pop(self, *args: Any) -> Any:
        self._log.note(self, "pop", args)
        return super().pop(*args)

    def update(self, *args: Any, **kwargs: Any) -> None:
        self._log.note(self, "update", args + tuple(kwargs.items()))
        super().update(*args, **kwargs)

    def __contains__(self, key: object) -> bool:
        self._log.note(self, "__contains__", (key,))
        return super().__contains__(key)

    def __getitem__(self, key: Any) -> Any:
        self._log.note(self, "__getitem__", (key,))
        return super().__getitem__(key)

    def __setitem__(self, key: Any, value: Any) -> None:
        self._log.note(self, "__setitem__", (key, value))
        super().__setitem__(key, value)

    def __delitem__(self, key: Any) -> None:
        self._log.note(self, "__delitem__", (key,))
        super().__delitem__(key)

    def __iter__(self) -> Iterator[Any]:
        self._log.note(self, "__iter__", ())
        return super().__iter__()

    def __len__(self) -> int:
        self._log.note(self, "__len__", ())
        return super().__len__()


class RecordingList(list[Any]):
    """A list that notes every call of its sequence protocol in a log."""

    def __init__(self, log: Log, items: Iterable[Any] = ()) -> None:
        super().__init__(items)
        self._log = log
        log.register(self)

    def __iter__(self) -> Iterator[Any]:
        self._log.note(self, "__iter__", ())
        return super().__iter__()

    def __contains__(self, item: object) -> bool:
        self._log.note(self, "__contains__", (item,))
        return super().__contains__(item)

    def __len__(self) -> int:
        self._log.note(self, "__len__", ())
        return super().__len__()

    def __getitem__(self, index: Any) -> Any:
        self._log.note(self, "__getitem__", (index,))
        return super().__getitem__(index)

    def __setitem__(self, index: Any, value: Any) -> None:
        self._log.note(self, "__setitem__", (index, value))
        super().__setitem__(index, value)

    def append(self, item: Any) -> None:
        self._log.note(self, "append", (item,))
        super().append(item)

    def extend(self, items: Iterable[Any]) -> None:
        self._log.note(self, "extend", (items,))
        super().extend(items)

    def insert(self, index: SupportsIndex, item: Any) -> None:
        self._log.note(self, "insert", (index, item))
        super().insert(index, item)

    def count(self, item: Any) -> int:
        self._log.note(self, "count", (item,))
        return super().count(item)

    def index(self, *args: Any) -> int:
        self._log.note(self, "index", args)
        return super().index(*args)


class RecordingStr(str):
    """A str that notes comparisons, hashing, containment, length and conversion in a log."""

    _log: Log

    def __new__(cls, log: Log, text: str) -> RecordingStr:
        self = super().__new__(cls, text)
        self._log = log
        log.register(self)
        return self

    def __eq__(self, other: object) -> bool:
        self._log.note(self, "__eq__", (other,))
        return str.__eq__(self, other)

    def __ne__(self, other: object) -> bool:
        self._log.note(self, "__ne__", (other,))
        return str.__ne__(self, other)

    def __hash__(self) -> int:
        self._log.note(self, "__hash__", ())
        return str.__hash__(self)

    def __contains__(self, other: object) -> bool:
        self._log.note(self, "__contains__", (other,))
        return str.__contains__(self, other)  # type: ignore[operator]

    def __len__(self) -> int:
        self._log.note(self, "__len__", ())
        return str.__len__(self)

    def __str__(self) -> str:
        self._log.note(self, "__str__", ())
        return str.__str__(self)


class RecordingMapping(MutableMapping[Any, Any]):
    """A mutable mapping that is no dict, noting every call made on it; its ``get``, ``items`` and
    membership test are the abstract base class's, built on the noted primitives."""

    def __init__(self, log: Log, items: Iterable[tuple[Any, Any]] = ()) -> None:
        self.data: dict[Any, Any] = dict(items)
        self._log = log
        log.register(self)

    def get(self, *args: Any) -> Any:
        self._log.note(self, "get", args)
        return super().get(*args)

    def items(self) -> Any:
        self._log.note(self, "items", ())
        return super().items()

    def __contains__(self, key: object) -> bool:
        self._log.note(self, "__contains__", (key,))
        return super().__contains__(key)

    def __getitem__(self, key: Any) -> Any:
        self._log.note(self, "__getitem__", (key,))
        return self.data[key]

    def __setitem__(self, key: Any, value: Any) -> None:
        self._log.note(self, "__setitem__", (key, value))
        self.data[key] = value

    def __delitem__(self, key: Any) -> None:
        self._log.note(self, "__delitem__", (key,))
        del self.data[key]

    def __iter__(self) -> Iterator[Any]:
        self._log.note(self, "__iter__", ())
        return iter(self.data)

    def __len__(self) -> int:
        self._log.note(self, "__len__", ())
        return len(self.data)
