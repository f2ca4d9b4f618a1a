"""Programs on their way to worker processes.

A task closure carries a program as its bytes (``Program.to_bytes``); each
worker process loads a given program once and keeps it, keyed by a digest
of those bytes, so the many tasks of one job do not rebuild it again and
again. Engines with no broadcast variables (Spark Connect) are served the
same way as the others.
"""

from __future__ import annotations

import hashlib
import threading
from collections import OrderedDict

from _lowlevel import Program

# Programs kept per process: a job uses one or two; a long-lived worker that
# serves many jobs keeps the most recent.
_KEPT = 16
_lock = threading.Lock()
_programs: OrderedDict[bytes, Program] = OrderedDict()


def _loaded(digest: bytes, data: bytes) -> Program:
    with _lock:
        program = _programs.get(digest)
        if program is not None:
            _programs.move_to_end(digest)
            return program
    program = Program.from_bytes(data)
    with _lock:
        program = _programs.setdefault(digest, program)
        _programs.move_to_end(digest)
        while len(_programs) > _KEPT:
            _programs.popitem(last=False)
    return program


class ShippedProgram:
    """A program in a task closure: its bytes, loaded once per process."""

    __slots__ = ("_data", "_digest", "_program")

    def __init__(self, program: Program) -> None:
        if not isinstance(program, Program):
            raise TypeError(f"expected a vaskel.Program, got {type(program).__name__}")
        self._data = program.to_bytes()
        self._digest = _digest(self._data)
        self._program: Program | None = program

    def get(self) -> Program:
        if self._program is None:
            self._program = _loaded(self._digest, self._data)
        return self._program

    def __reduce__(self):
        return (_arrive, (self._digest, self._data))


def _digest(data: bytes) -> bytes:
    return hashlib.blake2b(data, digest_size=16).digest()


def _arrive(digest: bytes, data: bytes) -> ShippedProgram:
    # The digest keys the programs a process keeps: one that does not match
    # its bytes would hand later tasks the wrong program.
    if not isinstance(data, bytes) or not isinstance(digest, bytes) or _digest(data) != digest:
        raise ValueError("a shipped program's bytes do not match their digest")
    shipped = ShippedProgram.__new__(ShippedProgram)
    shipped._data = data
    shipped._digest = digest
    shipped._program = None
    return shipped
