"""``orvik-events scan``: log files as they lie on the host, each message through the parser's
own matcher, and what the daemon with this catalogue would have tagged.

A line that does not keep a field the group's events read (the facility or the level of a line
of syslog-ng's file template) is tried with every value it may have had: the one --facility or
--level gives, else those Debian's stock configuration writes to a file of that name, else all.
One answer for all of them is the answer; different answers leave the message undecided, and
scan says which event would tag it under which values.  Never a silent user.notice.
"""

from __future__ import annotations

import argparse
import datetime
import json
import os
import sys
import time
from collections import Counter
from collections.abc import Iterable
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, TextIO

from syslog_ng_mod_orvik.cli.base import PROG, CliError, Command
from syslog_ng_mod_orvik.cli.exit_codes import BAD_INPUT, NO_MATCH, SUCCESS
from syslog_ng_mod_orvik.cli.settings import EXCLUDES, FACILITY, REGEXES, SEVERITY, load_catalogue
from syslog_ng_mod_orvik.events_log import audit_json, audit_text, syslog_json, syslog_text
from syslog_ng_mod_orvik.message_lines import priority_fields

if TYPE_CHECKING:
    from syslog_ng_mod_orvik.log_files import Lines, Message

_FACILITY_FIELDS = (b"FACILITY", b"FACILITY_NUM", b"PRI")
_LEVEL_FIELDS = (b"LEVEL", b"LEVEL_NUM", b"PRI")
_FACILITY_NAMES = ("kern", "user", "mail", "daemon", "auth", "syslog", "lpr", "news", "uucp", "cron", "authpriv",
                   "ftp", "ntp", "security", "console", "solaris-cron", "local0", "local1", "local2", "local3",
                   "local4", "local5", "local6", "local7")
_LEVEL_NAMES = ("emerg", "alert", "crit", "err", "warning", "notice", "info", "debug")
PROGRESS_AFTER = 2.0  # seconds of work before a progress line shows
PROGRESS_EVERY = 0.5


@dataclass
class _Reads:
    """Which events of one group read the facility or the level, and through which field."""

    facility: list[tuple[str, str]] = field(default_factory=list)
    level: list[tuple[str, str]] = field(default_factory=list)


def _priority_readers(index: dict[str, dict[str, list[dict[str, Any]]]], ids: Any) -> dict[tuple[str, bytes], _Reads]:
    out: dict[tuple[str, bytes], _Reads] = {}
    for message_type, groups in index.items():
        for group, events in groups.items():
            reads = _Reads()
            for settings in events:
                names = [name for key in ("filter-values", EXCLUDES, REGEXES)
                         for name in (settings.get(key) or {})]
                event = ids(settings)
                for name in names:
                    raw = name.encode("utf-8", "surrogateescape")
                    if raw in _FACILITY_FIELDS:
                        reads.facility.append((event, name))
                    if raw in _LEVEL_FIELDS:
                        reads.level.append((event, name))
            out[(message_type, group.encode("utf-8", "surrogateescape"))] = reads
    return out


@dataclass
class _Tally:
    count: int = 0
    inputs: list[str] = field(default_factory=list)
    first: str = ""
    last: str = ""

    def add(self, name: str, when: str) -> None:
        self.count += 1
        if name not in self.inputs:
            self.inputs.append(name)
        if not self.first:
            self.first = when
        self.last = when


@dataclass
class _Scan:
    tagged: dict[str, _Tally] = field(default_factory=dict)
    # (audit?, record type or program) -> messages; worded once at the end.
    untagged_by: Counter[tuple[bool, bytes]] = field(default_factory=Counter)
    # The same for syslog lines read in blocks, by program.
    untagged_programs: Counter[bytes] = field(default_factory=Counter)
    undecided: dict[str, _Tally] = field(default_factory=dict)
    undecided_values: dict[str, set[str]] = field(default_factory=dict)
    lines: int = 0
    messages: Counter[str] = field(default_factory=Counter)
    unknown: dict[str, int] = field(default_factory=dict)
    errors: list[str] = field(default_factory=list)
    notes: list[str] = field(default_factory=list)
    noted: set[str] = field(default_factory=set)


def _when(message: Message) -> str:
    """The message's own time as its line gives it: ISO 8601 where it says the year."""
    fields, kind = message.fields, message.kind
    stamp = message.stamp
    if stamp:
        return stamp.decode("ascii", "replace")
    when: datetime.datetime | None = None
    if kind == "audit":
        # The stamp in MESSAGE: a user-space record's .auditd.msg holds its own text.
        text = fields.get(b"MESSAGE", b"")
        start = text.find(b"msg=audit(") + 10
        number = text[start:text.find(b":", start)] if start >= 10 else b""
        try:
            when = datetime.datetime.fromtimestamp(float(number))
        except ValueError:
            pass
    if message.realtime is not None:
        when = datetime.datetime.fromtimestamp(message.realtime / 1e6)
    return "" if when is None else when.astimezone().isoformat(timespec="seconds")


_MONTHS = ("Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec")


def _isodate(stamp: str, written: datetime.datetime) -> str:
    """$ISODATE of a time stamp as a line writes it, whole seconds; a BSD one in the local zone and
    in the year that puts it last before ``written``, when its file was last written: syslog-ng
    gave it the year it received it in."""
    try:
        if stamp[:1].isdigit():
            zone = stamp[19:].lstrip(".0123456789")
            return datetime.datetime.fromisoformat(stamp[:19] + ("+00:00" if zone == "Z" else zone)).isoformat()
        clock = datetime.time.fromisoformat(stamp[7:15])
        when = datetime.datetime(written.year, _MONTHS.index(stamp[:3]) + 1, int(stamp[4:6]), clock.hour,
                                 clock.minute, clock.second)
        # A day's grace for a clock or zone that is off.
        if when > written + datetime.timedelta(days=1):
            when = when.replace(year=written.year - 1)
        return when.astimezone().isoformat()
    except ValueError:
        return stamp


def _header(fields: dict[bytes, bytes]) -> bytes:
    if b"LEGACY_MSGHDR" in fields:
        return fields[b"LEGACY_MSGHDR"]
    program = fields.get(b"PROGRAM")
    if not program:
        return b""
    pid = fields.get(b"PID")
    return program + (b"[" + pid + b"]" if pid else b"") + b": "


def _text(value: bytes) -> str:
    return value.decode("utf-8", "backslashreplace")


def _write_line(out: TextIO, line: bytes) -> None:
    """The line's bytes as the daemon writes them, where the output takes bytes."""
    buffer = getattr(out, "buffer", None)
    if buffer is None:
        print(_text(line), file=out)
        return
    out.flush()
    buffer.write(line + b"\n")
    buffer.flush()


class Scanner:
    """The triers of the catalogue's message types and what the inputs made of them."""

    def __init__(self, args: argparse.Namespace, out: TextIO) -> None:
        from syslog_ng_mod_orvik.log_files import KINDS, file_name_facilities
        from syslog_ng_mod_orvik.matching import Trier, default_group_field

        if args.kind != "auto" and args.kind not in KINDS:
            raise CliError(f"--kind {args.kind}: not one of auto, {', '.join(KINDS)}")

        cat = load_catalogue(args)
        self.file_name_facilities = file_name_facilities
        self.args = args
        self.out = out
        self.triers = {t: Trier(cat.loaded.events.get_event_groups(t), t, default_group_field(t))
                       for t in ("audit", "syslog")}
        self.group_keys = {t: trier.group_field.encode("utf-8", "surrogateescape") for t, trier in self.triers.items()}
        self.reads = _priority_readers(cat.index, cat.event_id)
        # Syslog lines read in blocks: the programs of their groups, and by whether the lines keep
        # their priority, whether a group's events are answered with the line's own alone.
        self.syslog_groups = frozenset(group for (t, group) in self.reads if t == "syslog")
        self.asked_alone = {known: {group: known or not (reads.facility or reads.level)
                                    for (t, group), reads in self.reads.items() if t == "syslog"}
                            for known in (False, True)}
        self.sets = {cat.event_id(s): (s.get(FACILITY) is not None, s.get(SEVERITY) is not None)
                     for s in cat.processed.values()}
        self.result = _Scan()
        self.written = datetime.datetime.now()

    # ------------------------------------------------------------------ one message

    def _note(self, event: str, text: str) -> None:
        if event in self.result.noted:
            return
        self.result.noted.add(event)
        self.result.notes.append(text)
        print(f"{PROG}: {text}", file=sys.stderr)

    def _candidates(self, name: str, message: Message, reads: _Reads) -> tuple[list[int], list[int], str, str]:
        """The facilities and levels the message may have had, where its events read them, and
        where each list came from ("" where the line keeps it or no event reads it)."""
        pri = int(message.fields[b"PRI"])
        facilities, levels = [pri >> 3], [pri & 7]
        whence_f = whence_l = ""
        if reads.facility and not message.facility_known:
            named = self.file_name_facilities(name)
            if self.args.facility is not None:
                facilities, whence_f = [_FACILITY_NAMES.index(self.args.facility)], "as --facility says"
            elif named is not None:
                facilities = [_FACILITY_NAMES.index(f) for f in named]
                whence_f = f"as Debian's syslog-ng.conf writes to {os.path.basename(name)}"
            else:
                facilities, whence_f = list(range(len(_FACILITY_NAMES))), "in turn: the file name does not tell"
        if reads.level and not message.level_known:
            if self.args.level is not None:
                levels, whence_l = [_LEVEL_NAMES.index(self.args.level)], "as --level says"
            else:
                levels, whence_l = list(range(8)), "in turn"
        return facilities, levels, whence_f, whence_l

    def _say_unkept(self, name: str, message: Message, event: str, reads: _Reads, tried: tuple[list[int], list[int]],
                    whence: tuple[str, str]) -> None:
        """Once per event: which field the lines do not keep, and what it was taken as."""
        said = []
        for what, names, values, how, fields_read in (
                ("facility", _FACILITY_NAMES, tried[0], whence[0], reads.facility),
                ("level", _LEVEL_NAMES, tried[1], whence[1], reads.level)):
            readers = sorted({f for e, f in fields_read if e == event})
            if how and readers:
                shown = " or ".join(names[v] for v in values) if len(values) <= 3 else f"each {what}"
                option = f" (--{what} NAME says which)" if len(values) > 1 else ""
                said.append(f"the {what} {event} reads ({', '.join(readers)}): taken as {shown}, {how}{option}")
        if said:
            self._note(event, f"{name}: {message.kind} lines do not keep " + "; nor ".join(said))

    @staticmethod
    def _answer(trier: Any, fields: dict[bytes, bytes], pri: int) -> Any:
        if fields[b"PRI"] != str(pri).encode():
            fields = {**fields, **priority_fields(pri)}
        return trier.answer(fields, explain=False)

    def judge(self, name: str, message: Message) -> None:
        message_type = message.message_type
        fields = message.fields
        group = fields.get(self.group_keys[message_type], b"")
        # None: no event is filed under the message's group, the matcher has no candidate.
        reads = self.reads.get((message_type, group))
        if reads is not None:
            trier = self.triers[message_type]
            if (message.facility_known or not reads.facility) and (message.level_known or not reads.level):
                # One answer, with the message's own priority: most messages, asked of the
                # matcher alone first, as most are tagged by no event.
                if trier.matcher.match(fields, group) is not None:
                    answer = trier.answer(fields, explain=False)
                    self._tag(name, message, answer, _when(message), (message.facility_known, message.level_known))
                    return
            elif self._judge_each_priority(name, message, reads, trier):
                return
        if message.kind == "audit":
            self.result.untagged_by[(True, fields.get(b".auditd.type", b"?"))] += 1
        else:
            self.result.untagged_by[(False, fields.get(b"PROGRAM", b""))] += 1

    def judge_lines(self, name: str, block: Lines) -> None:
        """judge, for each line of a block, with the matcher called directly: a syslog file is
        most of its work."""
        known = block.kind == "syslog"
        alone = self.asked_alone[known]
        untagged = self.result.untagged_programs
        trier = self.triers["syslog"]
        match = trier.matcher.match
        shown = self.args.tagged
        # Without --tagged, an event's messages are counted, and the time read of its first and
        # last in the block alone: the matcher's answer is all the summary needs of the others.
        counted: Counter[str] = Counter()
        first: dict[str, int] = {}
        last: dict[str, int] = {}
        for offset, fields in enumerate(block.read):
            if isinstance(fields, bytes):
                # A program no event is filed under.
                untagged[fields] += 1
                continue
            group = fields[b"PROGRAM"]
            if not alone[group]:
                self.judge(name, block.message(offset))
            elif (found := match(fields, group)) is None:
                untagged[group] += 1
            elif shown:
                message = block.message(offset)
                self._tag(name, message, trier.answer(fields, explain=False), _when(message), (known, known))
            else:
                event = found.event
                counted[event] += 1
                first.setdefault(event, offset)
                last[event] = offset
        for event, count in counted.items():
            tally = self.result.tagged.setdefault(event, _Tally())
            tally.count += count
            if name not in tally.inputs:
                tally.inputs.append(name)
            if not tally.first:
                tally.first = _when(block.message(first[event]))
            tally.last = _when(block.message(last[event]))

    def _judge_each_priority(self, name: str, message: Message, reads: _Reads, trier: Any) -> bool:
        """A message whose events read a facility or level its line does not keep: tried with each
        value it may have had.  False when no event tags it under any."""
        fields = message.fields
        facilities, levels, whence_f, whence_l = self._candidates(name, message, reads)
        answers = {(f, n): self._answer(trier, fields, f * 8 + n) for f in facilities for n in levels}
        events = {a.event for a in answers.values()}
        if events == {None}:
            return False
        when = _when(message)
        for event in events:
            if event is not None:
                self._say_unkept(name, message, event, reads, (facilities, levels), (whence_f, whence_l))
        if len(events) > 1:
            for event in sorted(e for e in events if e is not None):
                values = {".".join(([_FACILITY_NAMES[f]] if whence_f else []) + ([_LEVEL_NAMES[n]] if whence_l else []))
                          for (f, n), a in answers.items() if a.event == event}
                self.result.undecided.setdefault(event, _Tally()).add(name, when)
                self.result.undecided_values.setdefault(event, set()).update(values)
            return True
        kept = (message.facility_known or bool(whence_f) and len(facilities) == 1,
                message.level_known or bool(whence_l) and len(levels) == 1)
        self._tag(name, message, next(iter(answers.values())), when, kept)
        return True

    def _tag(self, name: str, message: Message, answer: Any, when: str, kept: tuple[bool, bool]) -> None:
        event = answer.event
        self.result.tagged.setdefault(event, _Tally()).add(name, when)
        if self.args.tagged:
            self._print_tagged(name, message, event, answer, when, kept)

    def _left_with(self, message: Message, event: str, answer: Any, kept: tuple[bool, bool]) -> tuple[str | None, str | None]:
        """The facility and level names the message leaves with, None for one the line does not
        keep and the event does not set."""
        sets_facility, sets_level = self.sets.get(event, (False, False))
        pri = answer.priority
        facility = _FACILITY_NAMES[pri >> 3] if pri >> 3 < len(_FACILITY_NAMES) else format(pri >> 3, "x")
        level = _LEVEL_NAMES[pri & 7]
        return (facility if kept[0] or sets_facility else None), (level if kept[1] or sets_level else None)

    def _print_tagged(self, name: str, message: Message, event: str, answer: Any, when: str,
                      kept: tuple[bool, bool]) -> None:
        fields = message.fields
        facility, level = self._left_with(message, event, answer, kept)
        # As the events log writes it, $ISODATE, where the line writes its own time stamp.
        when = _isodate(when, self.written) if message.stamp else when
        audit = message.message_type == "audit"
        if self.args.json:
            shown = (audit_json(fields, event, when, facility or "", level or "") if audit
                     else syslog_json(fields, event, when, facility or "", level or ""))
            lines = {"lines": list(message.numbers)} if message.numbers else {}
            # scan's own keys beside the events log's; an unknown facility or level is null, and
            # "message" keeps a syslog line's header, as scan has always written them.
            shown.update({"input": name, "line": message.number, **lines, "kind": message.kind, "time": when,
                          "host": _text(fields.get(b"HOST", b"")), "event": event,
                          "facility": facility, "level": level,
                          "sets": {_text(k): _text(v) for k, v in answer.match.fields},
                          "message": _text(_header(fields) + fields.get(b"MESSAGE", b""))})
            json.dump(shown, self.out, ensure_ascii=False)
            self.out.write("\n")
            return
        facility, level = facility or "?", level or "?"
        line = (audit_text(fields, event, when, facility, level) if audit
                else syslog_text(fields, _header(fields), event, when, facility, level))
        # One line a message: a journal entry's message may hold newlines.
        _write_line(self.out, line.replace(b"\n", b"\\n"))

    # ------------------------------------------------------------------ one input

    def scan(self, name: str) -> None:
        from syslog_ng_mod_orvik.audit_join import AuditJoin
        from syslog_ng_mod_orvik.log_files import Lines, Reader, open_input

        shown = "standard input" if name == "-" else name
        try:
            stream, size = open_input(name)
            # When the daemon wrote the input's last line, near enough: the lines without a year
            # are of the year up to it.
            self.written = datetime.datetime.fromtimestamp(os.fstat(stream.fileno()).st_mtime if size else time.time())
        except OSError as exc:
            self.result.errors.append(f"{shown}: {exc.strerror or exc}")
            return
        # The records of one audit event as one message, as the daemon joins them.
        joiner = AuditJoin()
        reader = Reader(stream, None if self.args.kind == "auto" else self.args.kind, audit_join=joiner)
        progress = _Progress(shown, size, stream) if sys.stderr.isatty() else None
        judge, judge_lines = self.judge, self.judge_lines
        # The matcher's groups of syslog events are its PROGRAM values: other lines are only counted.
        groups = self.syslog_groups if self.triers["syslog"].group_field == "PROGRAM" else None
        try:
            with stream:
                for number, item in enumerate(reader.blocks(groups)):
                    if isinstance(item, Lines):
                        judge_lines(shown, item)
                        if progress is not None:
                            progress.tick(reader.lines)
                    else:
                        judge(shown, item)
                        if progress is not None and number % 2048 == 0:
                            progress.tick(reader.lines)
        except (OSError, EOFError) as exc:
            self.result.errors.append(f"{shown}: cannot be read after line {reader.lines}: {exc}")
        finally:
            if progress is not None:
                progress.done()
        self.result.lines += reader.lines
        if reader.left_out:
            names = ", ".join(f"{name} in {count:,}" for name, count in reader.left_out.most_common())
            self._note(f"left out {shown}", f"{shown}: journalctl left values of over 4096 bytes out of some "
                                            f"entries (null: {names}); what the daemon read there is not known "
                                            f"(journalctl --all -o json writes them)")
        self.result.messages.update(reader.kinds)
        if joiner.events:
            # The records an event joined are one message.
            self.result.messages["audit"] -= joiner.records - joiner.events
        if reader.unknown:
            self.result.unknown[shown] = reader.unknown
            if not reader.kinds:
                kind = "" if self.args.kind == "auto" else f" {self.args.kind}"
                self.result.errors.append(f"{shown}: no line is a{kind} log line this command reads "
                                          f"(audit records, syslog lines, journalctl -o json entries); "
                                          f"first at line {reader.first_unknown}")


class _Progress:
    """A line on a terminal's standard error: lines read, the rate and, for a file, the time left."""

    def __init__(self, name: str, size: int | None, stream: Any) -> None:
        self.name, self.size, self.stream = name, size, stream
        self.start = time.monotonic()
        self.shown = 0.0
        raw = getattr(stream, "fileobj", None) or stream
        self.fd = raw.fileno() if hasattr(raw, "fileno") else None

    def tick(self, lines: int) -> None:
        now = time.monotonic()
        if now - self.start < PROGRESS_AFTER or now - self.shown < PROGRESS_EVERY:
            return
        self.shown = now
        rate = lines / (now - self.start)
        left = ""
        if self.size and self.fd is not None:
            done = os.lseek(self.fd, 0, os.SEEK_CUR)
            if done:
                seconds = (now - self.start) * (self.size - done) / done
                left = f", {100 * done // self.size}%, {int(seconds) // 60}:{int(seconds) % 60:02d} left"
        sys.stderr.write(f"\r{PROG}: {self.name}: {lines:,} lines, {rate:,.0f} lines/s{left}\x1b[K")
        sys.stderr.flush()

    def done(self) -> None:
        if self.shown:
            sys.stderr.write("\r\x1b[K")
            sys.stderr.flush()


# ---------------------------------------------------------------------- the summary


def _untagged(result: _Scan) -> Counter[str]:
    """What no event tagged, worded; in order of name, so that equal counts come out in that order."""
    by = result.untagged_by + Counter({(False, program): count for program, count in result.untagged_programs.items()})
    return Counter(dict(sorted((("audit record type " if audit else "program ") + (_text(what) or "(none)"), count)
                               for (audit, what), count in by.items())))


def _summary_json(result: _Scan) -> dict[str, Any]:
    def tally(t: _Tally) -> dict[str, Any]:
        return {"messages": t.count, "inputs": t.inputs, "first": t.first, "last": t.last}

    return {
        "lines": result.lines, "messages": dict(result.messages),
        "tagged": {event: tally(t) for event, t in result.tagged.items()},
        "undecided": {event: {**tally(t), "would-tag-as": sorted(result.undecided_values[event])}
                      for event, t in result.undecided.items()},
        "untagged": dict(_untagged(result).most_common()),
        "unknown-lines": result.unknown, "notes": result.notes, "errors": result.errors,
    }


def _summary_text(result: _Scan, out: TextIO) -> None:
    kinds = ", ".join(f"{kind} {count:,}" for kind, count in sorted(result.messages.items()))
    unknown = sum(result.unknown.values())
    print(f"{result.lines:,} lines, {sum(result.messages.values()):,} messages ({kinds or 'none'})"
          + (f", {unknown:,} lines of no known kind" if unknown else ""), file=out)
    for name, count in result.unknown.items():
        print(f"  {name}: {count:,} lines of no known kind", file=out)
    total = sum(t.count for t in result.tagged.values())
    print(f"tagged: {total:,} message{'s' if total != 1 else ''}"
          f" by {len(result.tagged)} event{'s' if len(result.tagged) != 1 else ''}", file=out)
    _tallies(result.tagged, out)
    if result.undecided:
        print("undecided: the lines do not say the field these events read (--facility, --level)", file=out)
        _tallies(result.undecided, out, {e: "if " + " or ".join(sorted(v)) for e, v in result.undecided_values.items()})
    untagged = _untagged(result)
    total = sum(untagged.values())
    print(f"not tagged: {total:,} message{'s' if total != 1 else ''}", file=out)
    for what, count in untagged.most_common(20):
        print(f"  {count:>9,}  {what}", file=out)
    if len(untagged) > 20:
        print(f"  ... {len(untagged) - 20} more", file=out)


def _tallies(tallies: dict[str, _Tally], out: TextIO, extra: dict[str, str] | None = None) -> None:
    if not tallies:
        return
    width = max(len(event) for event in tallies)
    for event, t in sorted(tallies.items(), key=lambda item: -item[1].count):
        span = f"{t.first or '?'} .. {t.last or '?'}"
        more = f"  {extra[event]}" if extra and event in extra else ""
        print(f"  {event:<{width}}  {t.count:>9,}  {span}  in {', '.join(t.inputs)}{more}", file=out)


def run(args: argparse.Namespace, out: TextIO) -> int:
    inputs: Iterable[str] = args.inputs or ["-"]
    if list(inputs).count("-") > 1:
        raise CliError("standard input (-) can be read only once")
    scanner = Scanner(args, out)
    for name in inputs:
        scanner.scan(name)
    result = scanner.result
    for error in result.errors:
        print(f"{PROG}: error: {error}", file=sys.stderr)
    if args.json and not args.tagged:
        json.dump(_summary_json(result), out, ensure_ascii=False)
        out.write("\n")
    elif not args.tagged:
        _summary_text(result, out)
    if result.errors:
        return BAD_INPUT
    return SUCCESS if result.tagged else NO_MATCH


def _add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("inputs", metavar="FILE", nargs="*",
                        help="a log file, plain or gzip-compressed; - (the default) reads standard input")
    parser.add_argument("--kind", metavar="KIND", default="auto",
                        help="the kind of line to read (default: auto, found from each line): audit (auditd, "
                             "RAW or ENRICHED), syslog (lines with <PRI>), file (syslog-ng's file template, as "
                             "/var/log/auth.log), journal (journalctl -o json)")
    parser.add_argument("--facility", choices=_FACILITY_NAMES, metavar="NAME",
                        help="the facility of lines that do not keep theirs (default: what Debian's syslog-ng.conf "
                             "writes to a file of that name, auth.log: auth or authpriv, kern.log: kern, ...; "
                             "else every facility, and a message whose answer depends on it is undecided)")
    parser.add_argument("--level", choices=_LEVEL_NAMES, metavar="NAME",
                        help="the level of lines that do not keep theirs (default: every level)")
    parser.add_argument("--tagged", action="store_true",
                        help="print each tagged message as the events log's text format writes it (an audit "
                             "event as its one line; $ISODATE $HOST event $FACILITY.$LEVEL $MSGHDR$MESSAGE for a "
                             "syslog line; a time stamp without a year in the year that puts it "
                             "before the file's last change), instead of the summary; a facility or level the line "
                             "does not keep and the event does not set shows as ?")
    parser.add_argument("--json", action="store_true",
                        help="print the summary as one JSON object; with --tagged, one object a tagged message")


COMMAND = Command(
    "scan", run=run, add_arguments=_add_arguments,
    help="what the catalogue tags in log files you already have (try a catalogue before a reload)",
    description="Read log files as they lie on the host (auditd's audit.log, RAW or ENRICHED; syslog-ng's "
                "/var/log/auth.log, /var/log/syslog and their rotations, .gz included; journalctl -o json) "
                "into the fields syslog-ng gives each message, the records of one audit event joined into "
                "one message as the daemon joins them (an event still open at the end of the input ends "
                "there, as the daemon's timeout would end it), "
                "and run each through the orvik parser's own matcher. Prints, per event, how many messages "
                "it tagged, in which files, first and last time, and the messages no event tagged by "
                "program or audit record type. A facility or level that a line does not keep and an event "
                "reads is said once per event, and taken from --facility or --level, else from the file "
                "name's meaning on Debian, else tried with every value. Exit status 0 when something was "
                "tagged, 1 when nothing was, 2 for bad input (an unreadable file, or one with no line of "
                "a known kind).",
    epilog="--json prints {\"lines\": N, \"messages\": {KIND: N}, \"tagged\": {EVENT: {\"messages\": N, "
           "\"inputs\": [FILE, ...], \"first\": TIME, \"last\": TIME}}, \"undecided\": {EVENT: {..., "
           "\"would-tag-as\": [\"facility.level\", ...]}}, \"untagged\": {\"program NAME\" | \"audit record "
           "type TYPE\": N}, \"unknown-lines\": {FILE: N}, \"notes\": [TEXT, ...], \"errors\": [TEXT, ...]}; "
           "--tagged --json one {\"input\", \"line\" (an audit event's first record's; \"lines\": the lines of "
           "all its records), \"kind\", \"time\", \"host\", \"event\", \"facility\", "
           "\"level\" (null where unknown), \"sets\", \"message\" (a syslog line's with its header), and the "
           "events log's JSON format's other keys} a tagged message.")
