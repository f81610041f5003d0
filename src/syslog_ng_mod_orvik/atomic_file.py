"""Replacing a small file so that a reader, or the disk after a crash, holds the old content or
the new one whole: a temporary file beside it, flushed, then renamed into its place."""

from __future__ import annotations

import os
import secrets

__all__ = ["replace_file"]


def replace_file(directory_fd: int, name: str, data: bytes, mode: int) -> None:
    """Makes ``name`` in the open directory a file of ``data`` with ``mode``."""
    temporary = f".{name}.{os.getpid()}.{secrets.token_hex(4)}"
    fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, mode,
                 dir_fd=directory_fd)
    try:
        try:
            # The process's umask must not narrow, or widen, what readers may do.
            os.fchmod(fd, mode)
            view = memoryview(data)
            while view:
                view = view[os.write(fd, view):]
            os.fsync(fd)
        finally:
            os.close(fd)
        os.rename(temporary, name, src_dir_fd=directory_fd, dst_dir_fd=directory_fd)
    except BaseException:
        try:
            os.unlink(temporary, dir_fd=directory_fd)
        except OSError:
            pass
        raise
    # The rename itself lasts only once the directory is on disk.
    os.fsync(directory_fd)
