# shim.py -- run a tool with the kill shim preloaded (tests/support/killshim.c)
"""The shim counts the write-type calls a tool makes (writes to regular files, fsync, truncate,
rename), logs each one and can stop the tool with SIGKILL instead of the N-th (or make the N-th
fail). A test first
counts the calls of a run, then repeats it killed at chosen calls: the kill lands at an exact
place of the program, whatever the machine's load.
"""

import os
import subprocess
import tempfile
from collections import namedtuple

SHIM = os.environ.get("VUQ_KILLSHIM", "")
SANITIZED = os.environ.get("VUQ_SANITIZE") == "1"

# One counted call: its number (1 = first), op W/S/T/R or P (an fsync that left stdio bytes
# unwritten), the file's path, the logical offset and the length (-1 where they do not apply).
Call = namedtuple("Call", "n op path offset length")


def unavailable():
    """Why the shim cannot be used in this build, or None."""
    if not SHIM or not os.path.exists(SHIM):
        return "the kill shim was not built (VUQ_KILLSHIM unset)"
    return None


def _env(env, kill_at=None, log=None, extra=None):
    e = dict(env)
    for k in ("VUQ_KILL_SIGNAL", "VUQ_STOP_AT", "VUQ_STOP_AT_LOCK", "VUQ_FAIL_AT", "VUQ_FAIL_ERRNO",
              "VUQ_STOP_READ", "VUQ_STOP_EAS", "VUQ_KILL_AFTER_RENAME"):
        e.pop(k, None)
    e.update(extra or {})
    e["LD_PRELOAD"] = SHIM
    if SANITIZED:
        # The sanitizer runtime is linked into the tool; the preloaded shim only wraps the
        # calls on top of it.
        e["ASAN_OPTIONS"] = (e.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0").lstrip(":")
    e.pop("VUQ_KILL_AT", None)
    e.pop("VUQ_COUNT_FILE", None)
    if kill_at is not None:
        e["VUQ_KILL_AT"] = str(kill_at)
    if log is not None:
        e["VUQ_COUNT_FILE"] = log
    return e


def read_log(path):
    calls = []
    with open(path, "rb") as f:
        for line in f.read().decode("utf-8", "surrogateescape").splitlines():
            n, op, rest = line.split(" ", 2)
            path_part, offset, length = rest.rsplit(" ", 2)
            calls.append(Call(int(n), op, path_part, int(offset), int(length)))
    return calls


def run(argv, cwd, env, kill_at=None, log=True, timeout=600, signal=None, fail_at=None, after_rename=False,
        **popen):
    """Run argv with the shim: (CompletedProcess, [Call]) -- the calls when `log` is set.
    `signal`: raised at call `kill_at` instead of SIGKILL. `fail_at`: that call fails instead
    (writes with ENOSPC, syncs with EIO; "N-": every call from N on). `after_rename`: when call
    `kill_at` is a rename, the signal comes just after it is made. Further keywords go to
    subprocess.run (user=, group=: the log is then writable by anyone)."""
    calls = []
    fd, path = tempfile.mkstemp(prefix="vuq_shim_", suffix=".log")
    os.close(fd)
    if "user" in popen:
        os.chmod(path, 0o666)
    extra = {}
    if signal is not None:
        extra["VUQ_KILL_SIGNAL"] = str(int(signal))
    if fail_at is not None:
        extra["VUQ_FAIL_AT"] = str(fail_at)
    if after_rename:
        extra["VUQ_KILL_AFTER_RENAME"] = "1"
    try:
        p = subprocess.run(argv, cwd=cwd, env=_env(env, kill_at, path if log else None, extra),
                           stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           timeout=timeout, **popen)
        if log:
            calls = read_log(path)
    finally:
        os.unlink(path)
    return p, calls


def start_stopped(argv, cwd, env, stop_at=None, at_lock=False, at_read=None, at_eas=None, **popen):
    """Start argv with the shim and wait until it stops itself: before its `stop_at`-th counted
    call, or before its first blocking flock when `at_lock`, or before the n-th read(2) of the
    file named `at_read` ("name" or "name:n", the file's name or the tail of its path after a
    '/'), or before the n-th flistxattr(2) of `at_eas`. Returns the Popen; the caller
    changes what it wants and sends SIGCONT (os.kill(p.pid, signal.SIGCONT)). A process that
    ends instead of stopping raises AssertionError. The wait is on the process, not the clock."""
    extra = {}
    if stop_at is not None:
        extra["VUQ_STOP_AT"] = str(stop_at)
    if at_lock:
        extra["VUQ_STOP_AT_LOCK"] = "1"
    if at_read is not None:
        extra["VUQ_STOP_READ"] = at_read
    if at_eas is not None:
        extra["VUQ_STOP_EAS"] = at_eas
    p = subprocess.Popen(argv, cwd=cwd, env=_env(env, extra=extra), **popen)
    _, status = os.waitpid(p.pid, os.WUNTRACED)
    if not os.WIFSTOPPED(status):
        p.returncode = os.waitstatus_to_exitcode(status)
        raise AssertionError("%s ended (%d) instead of stopping" % (argv, p.returncode))
    return p
