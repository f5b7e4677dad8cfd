# tools.py -- running the built vuq tools and making and comparing file trees in tests
"""Helpers to run the tools and to build and compare fixture trees.

Running:
    bin_dir() -> directory of the built tools ($VUQ_BIN_DIR)
    tool_path(name) -> path of a tool; raises unittest.SkipTest when it is not built
    run(tool, *args, cwd=None, timeout=600, input=None, env=None, check_sanitizer=True) -> Result
        Runs bin_dir()/tool with standard input /dev/null (or the bytes `input`), TZ=UTC,
        captures both outputs. A run that outlives `timeout` is killed and raises
        ToolHung; a sanitizer report on standard error raises ToolCrash, as does a death
        by signal. Give cwd: vuqextract writes its script into the current directory.
    Result: .args .returncode (0..255) .status (signed: 255 -> -1, as the tools' result
            codes) .stdout .stderr (bytes) .out .err (str) .signal (or None)

Small pieces the tests share:
    status(code) -> a tool's exit status (0..255) as the signed result code it returned
    noise(n, seed, salt=b"") -> n bytes that do not compress, the same for the same seed and salt
    read(path) -> the bytes of a file; write(path, data) writes them, making its directories
    archive_files(directory, name="a.vuq") -> {file name: bytes} of an archive's main file and
        data files (every file whose name begins with the main file's)
    on_cpus(cpus, nofile=None) -> a preexec_fn: the child runs on the CPUs `cpus`, with at most
        `nofile` descriptors when given

Fixture trees:
    F(data=b"", mtime=None, atime=None, readonly=False, xattrs=None)  a file
    D(children=None, mtime=None, xattrs=None)                        a directory
    make_tree(root, layout, mtime=MTIME) -> root
        layout: {name: bytes | str | F | D | dict}; a dict is a directory. Every file and
        directory gets the fixed mtime/atime (or its own); directory times are set after
        their contents; read-only clears the write bits (after xattrs are set).
    temp_dir(testcase, prefix="vuq") -> path, removed at cleanup (read-only bits undone)
    xattrs_supported(path) -> whether user.* extended attributes work on that file system

Comparing:
    snapshot(root) -> {relative path (str): Node}; Node has .kind ('file'|'dir'|'link'|'other'),
        .data (file bytes), .mtime (whole seconds), .readonly, .xattrs {name: value} (user.* only)
    compare_trees(src, dst, mtime=True, dir_mtime=True, readonly=True, xattrs=True) -> [diff texts]
    assert_same_tree(testcase, src, dst, **same options)
    compare_archive_with_tree(arc, chapter_no, root, prefix=b"", dirs=True, mtime=True, readonly=True,
                              xattrs=True, extra_entries_ok=False) -> [diff texts]
        chapter `chapter_no` of a read archive against a source tree; the entry of tree path
        p is named prefix + p (prefix: how the tool stored the tree's root, e.g. b"src/")
"""

import errno
import hashlib
import os
import resource
import shutil
import signal
import stat
import subprocess
import tempfile
import unittest

from . import skips

MTIME = 1500000000

SANITIZER_MARKS = (b"ERROR: AddressSanitizer", b"ERROR: LeakSanitizer", b"runtime error:",
                   b"ERROR: UndefinedBehaviorSanitizer", b"AddressSanitizer:DEADLYSIGNAL")


class ToolHung(AssertionError):
    pass


class ToolCrash(AssertionError):
    pass


def status(code):
    """A tool's exit status as the signed result code it returned (255 -> -1)."""
    return code - 256 if code > 127 else code


def noise(n, seed, salt=b""):
    """n bytes that do not compress: a SHA-256 chain from salt + the decimal seed."""
    out = bytearray()
    h = hashlib.sha256(salt + b"%d" % seed).digest()
    while len(out) < n:
        h = hashlib.sha256(h).digest()
        out += h
    return bytes(out[:n])


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    os.makedirs(os.path.dirname(path) or ".", exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def archive_files(directory, name="a.vuq"):
    return {n: read(os.path.join(directory, n)) for n in sorted(os.listdir(directory)) if n.startswith(name)}


def on_cpus(cpus, nofile=None):
    def limits():
        os.sched_setaffinity(0, cpus)
        if nofile is not None:
            resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
    return limits


def bin_dir():
    d = os.environ.get("VUQ_BIN_DIR")
    if not d:
        raise unittest.SkipTest("VUQ_BIN_DIR is not set")
    return d


def tool_path(name):
    p = os.path.join(bin_dir(), name)
    if not os.access(p, os.X_OK):
        raise unittest.SkipTest("%s is not built (%s)" % (name, p))
    return p


class Result:
    def __init__(self, args, returncode, stdout, stderr):
        self.args = args
        self.stdout = stdout
        self.stderr = stderr
        self.signal = -returncode if returncode < 0 else None
        self.returncode = returncode
        self.status = status(returncode)

    @property
    def out(self):
        return self.stdout.decode("utf-8", "surrogateescape")

    @property
    def err(self):
        return self.stderr.decode("utf-8", "surrogateescape")

    def __repr__(self):
        return "Result(%r, status=%d)\n--- stdout:\n%s\n--- stderr:\n%s" % (self.args, self.status, self.out[-4000:], self.err[-4000:])


def run(tool, *args, cwd=None, timeout=600, input=None, env=None, check_sanitizer=True):
    """Run one tool as a process (see the module text)."""
    path = tool_path(tool)
    argv = [path] + [a if isinstance(a, bytes) else str(a) if isinstance(a, int) else os.fspath(a) for a in args]
    e = dict(os.environ)
    e["TZ"] = "UTC"
    if env:
        e.update(env)
    stdin = subprocess.DEVNULL if input is None else subprocess.PIPE
    p = subprocess.Popen(argv, cwd=cwd, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=e)
    try:
        out, err = p.communicate(input, timeout=timeout)
    except subprocess.TimeoutExpired:
        p.kill()
        out, err = p.communicate()
        raise ToolHung("%s did not end within %ds\n--- stdout:\n%s\n--- stderr:\n%s"
                       % (argv, timeout, out[-2000:].decode(errors="replace"), err[-2000:].decode(errors="replace")))
    r = Result(argv, p.returncode, out, err)
    if check_sanitizer:
        if any(m in err for m in SANITIZER_MARKS):
            raise ToolCrash("sanitizer report from %r" % (r,))
        if r.signal in (signal.SIGSEGV, signal.SIGABRT, signal.SIGBUS, signal.SIGFPE, signal.SIGILL):
            raise ToolCrash("%s died by signal %d: %r" % (tool, r.signal, r))
    return r


# ---- fixture trees ---------------------------------------------------------------------

class F:
    def __init__(self, data=b"", mtime=None, atime=None, readonly=False, xattrs=None):
        self.data = data.encode("utf-8", "surrogateescape") if isinstance(data, str) else bytes(data)
        self.mtime, self.atime, self.readonly = mtime, atime, readonly
        self.xattrs = dict(xattrs or {})


class D:
    def __init__(self, children=None, mtime=None, xattrs=None):
        self.children = dict(children or {})
        self.mtime = mtime
        self.xattrs = dict(xattrs or {})


def _set_xattrs(path, xattrs):
    for k, v in xattrs.items():
        os.setxattr(path, k, v.encode() if isinstance(v, str) else v, follow_symlinks=False)


def make_tree(root, layout, mtime=MTIME):
    """Create the tree `layout` below `root` (made when missing) with fixed times."""
    os.makedirs(root, exist_ok=True)
    readonly = []

    def build(base, children, depth_times):
        for name, node in children.items():
            p = os.path.join(base, name)
            if isinstance(node, dict):
                node = D(node)
            if isinstance(node, (bytes, str)):
                node = F(node)
            if isinstance(node, D):
                os.mkdir(p)
                build(p, node.children, depth_times)
                _set_xattrs(p, node.xattrs)
                depth_times.append((p, node.mtime if node.mtime is not None else mtime, None))
            else:
                with open(p, "wb") as f:
                    f.write(node.data)
                _set_xattrs(p, node.xattrs)
                t = node.mtime if node.mtime is not None else mtime
                os.utime(p, (node.atime if node.atime is not None else t, t))
                if node.readonly:
                    readonly.append(p)

    times = []
    build(root, layout, times)
    for p in readonly:
        os.chmod(p, stat.S_IMODE(os.lstat(p).st_mode) & ~0o222)
    # directories after their contents, deepest first (the list is in post-order)
    for p, t, _ in times:
        os.utime(p, (t, t))
    return root


def _make_writable(path):
    for dirpath, dirnames, filenames in os.walk(path):
        for n in dirnames + filenames:
            p = os.path.join(dirpath, n)
            try:
                st = os.lstat(p)
                if not stat.S_ISLNK(st.st_mode):
                    os.chmod(p, stat.S_IMODE(st.st_mode) | 0o700)
            except OSError:
                pass


def temp_dir(testcase, prefix="vuq"):
    """A fresh directory removed when the test ends (read-only bits undone first)."""
    d = tempfile.mkdtemp(prefix=prefix + "-")

    def cleanup():
        _make_writable(d)
        shutil.rmtree(d, ignore_errors=True)

    testcase.addCleanup(cleanup)
    return d


def xattrs_work(path):
    """Whether a user.* xattr can be set on path (a file or a directory) and taken off again."""
    try:
        os.setxattr(path, "user.probe", b"1")
        os.removexattr(path, "user.probe")
        return True
    except OSError:
        return False


def xattrs_supported(path):
    """Whether user.* xattrs work below path; a test that leaves them out when not is logged
    as partly skipped (and fails on CI, which has them)."""
    probe = os.path.join(path, ".xattr-probe")
    with open(probe, "wb"):
        pass
    try:
        os.setxattr(probe, "user.probe", b"1")
        ok, why = True, ""
    except OSError as e:
        ok, why = False, "%s: %s" % (path, e.strerror)
    finally:
        os.unlink(probe)
    return skips.have("user.* xattrs", ok, why)


# ---- comparing trees -------------------------------------------------------------------

class Node:
    def __init__(self, path):
        st = os.lstat(path)
        m = st.st_mode
        self.kind = "dir" if stat.S_ISDIR(m) else "file" if stat.S_ISREG(m) else "link" if stat.S_ISLNK(m) else "other"
        self.mtime = int(st.st_mtime)
        self.readonly = not m & stat.S_IWUSR
        self.data = None
        if self.kind == "file":
            with open(path, "rb") as f:
                self.data = f.read()
        # None: the file system keeps no extended attributes, so there is nothing to compare.
        # Any other error is a fault of the test or the tree and surfaces.
        self.xattrs = {}
        if self.kind in ("file", "dir"):
            try:
                names = os.listxattr(path, follow_symlinks=False)
            except OSError as e:
                if e.errno not in (errno.ENOTSUP, errno.EOPNOTSUPP):
                    raise
                self.xattrs = None
                names = []
            for k in names:
                if k.startswith("user."):
                    self.xattrs[k] = os.getxattr(path, k, follow_symlinks=False)


def _xattrs_comparable(p, x, y, where):
    """Whether the xattrs of path p can be compared (a missing capability is logged)."""
    if x is not None and y is not None:
        return True
    return skips.have("user.* xattrs", False, "%s: xattrs of %s not compared" % (where, p))


def snapshot(root):
    """{relative path: Node} of everything below root (root itself not included)."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for n in sorted(dirnames + filenames):
            p = os.path.join(dirpath, n)
            out[os.path.relpath(p, root)] = Node(p)
    return out


def compare_trees(src, dst, mtime=True, dir_mtime=True, readonly=True, xattrs=True):
    """Differences between two trees as texts (empty when they match)."""
    a, b = snapshot(src), snapshot(dst)
    diffs = []
    for p in sorted(set(a) | set(b)):
        if p not in b:
            diffs.append("%s: missing in %s" % (p, dst))
            continue
        if p not in a:
            diffs.append("%s: not in the source %s" % (p, src))
            continue
        x, y = a[p], b[p]
        if x.kind != y.kind:
            diffs.append("%s: %s, restored as %s" % (p, x.kind, y.kind))
            continue
        if x.kind == "file" and x.data != y.data:
            diffs.append("%s: contents differ (%d vs %d bytes)" % (p, len(x.data), len(y.data)))
        if mtime and (x.kind == "file" or dir_mtime) and x.mtime != y.mtime:
            diffs.append("%s: mtime %d, restored %d" % (p, x.mtime, y.mtime))
        if readonly and x.kind == "file" and x.readonly != y.readonly:
            diffs.append("%s: read-only %s, restored %s" % (p, x.readonly, y.readonly))
        if xattrs and _xattrs_comparable(p, x.xattrs, y.xattrs, dst) and x.xattrs != y.xattrs:
            diffs.append("%s: xattrs %r, restored %r" % (p, x.xattrs, y.xattrs))
    return diffs


def assert_same_tree(testcase, src, dst, **kw):
    diffs = compare_trees(src, dst, **kw)
    if diffs:
        testcase.fail("trees differ:\n  " + "\n  ".join(diffs[:50]))


def compare_archive_with_tree(arc, chapter_no, root, prefix=b"", dirs=True, mtime=True, readonly=True,
                              xattrs=True, extra_entries_ok=False):
    """Differences between chapter `chapter_no` of a read archive (format.read_archive) and
    the tree below `root`; a tree path p is looked up as the entry named prefix + p.
    Checks data (unpacked from the blocks), kind, size, mtime, the read-only bit and the
    user.* xattrs against the entry's OS/2 EA extra data (user.NAME <-> NAME)."""
    from . import format as fmt
    prefix = os.fsencode(prefix)
    ch = arc.chapters[chapter_no]
    entries = {e.name: e for e in ch.files}
    seen = set()
    diffs = []
    for rel, node in snapshot(root).items():
        name = prefix + os.fsencode(rel)
        if node.kind == "dir" and not dirs:
            continue
        e = entries.get(name)
        if e is None:
            diffs.append("%s: no entry %r in chapter %d" % (rel, name, chapter_no))
            continue
        seen.add(name)
        if e.is_dir != (node.kind == "dir"):
            diffs.append("%s: %s, archived with attributes 0x%X" % (rel, node.kind, e.attributes))
            continue
        if node.kind == "file":
            try:
                data = arc.file_data(e)
            except fmt.FormatError as err:
                diffs.append("%s: data cannot be read: %s" % (rel, err))
                data = None
            if data is not None and data != node.data:
                diffs.append("%s: archived data differ (%d vs %d bytes)" % (rel, len(data), len(node.data)))
            if e.lenOri != len(node.data):
                diffs.append("%s: lenOri %d, file has %d bytes" % (rel, e.lenOri, len(node.data)))
            if e.md5 != hashlib.md5(node.data).digest():
                diffs.append("%s: stored MD5 %s differs from the file's" % (rel, e.md5.hex()))
            if readonly and bool(e.attributes & fmt.ATTR_READONLY) != node.readonly:
                diffs.append("%s: read-only %s, attributes 0x%X" % (rel, node.readonly, e.attributes))
        if mtime and (node.kind == "file" or dirs) and e.mtime != node.mtime:
            diffs.append("%s: mtime %d, archived %d" % (rel, node.mtime, e.mtime))
        if xattrs and _xattrs_comparable(rel, node.xattrs, {}, root):
            got = {}
            for i, x in enumerate(e.extras):
                if x.type == fmt.EXTRATYPE_OS2EA:
                    for _, n, v in fmt.parse_fea2(arc.extra_payload(e, i)):
                        got["user." + n.decode("utf-8", "surrogateescape")] = v
            if got != node.xattrs:
                diffs.append("%s: xattrs %r, archived %r" % (rel, node.xattrs, got))
    if not extra_entries_ok:
        for name in entries:
            if name not in seen and (dirs or not entries[name].is_dir) and name.startswith(prefix):
                diffs.append("%r: entry of chapter %d not in the tree" % (name, chapter_no))
    return diffs
