# test_corruption_sweep.py -- every record of a tool-made archive truncated and flipped, each damage run through all tools
"""Two sample archives of two chapters each are made by vuqcreate and vuqarchive from a small tree
(4 KiB blocks, a file with extended attributes, blocks shared between the chapters): one with
64 KiB data files (the blocks roll over into a second data file), one with everything in the main
file. The independent reader locates every record of them. Then, as a table of cases per sample:

  * truncations of the main file and of each data file at every record boundary, one byte into
    each record and in its middle (block data included), and to nothing;
  * single-byte flips over every record: every field of the archive chunk, of each chapter chunk,
    of each section's chunk header, of the first block record, the first file entry (and each one
    with extra data), the first data file header of each chapter and of each data file head; a
    deterministic sample of offsets in every other block record, file entry and data file header
    and in the packed bytes of every block.

Each case runs on its own copies through
  vuqlist <arc> -ll -lb '*'          (every chapter, its file entries and block records)
  vuqextract <arc> -a -t '*'         (test every chapter)
  vuqextract <arc> -a -p<dir> '*'    (only when the test passed: the restore must be right)
  vuqarchive <arc> -n<name> ...      (a new chapter)
  vuqarchive <arc> -l ...            (add to the last chapter)
and must hold what a backup tool owes its user:
  * no run crashes, reports a sanitizer error or hangs;
  * a run that fails says so on standard error or in its failure list;
  * an extraction that ends with status 0 restored every file of every chapter with its contents
    (and, unless it warned, with its extended attributes);
  * an archiving run either refuses (a non-zero status, an error line, and every file of the
    archive as it was, bytes appended behind an old end aside) or leaves the archive no worse:
    when every chapter tested sound before, every chapter tests sound after, and a new chapter
    always tests sound.
The header check of a record counts each byte only as zero or non-zero, so a flip that keeps a
byte non-zero in a time or a name passes unnoticed: a file may then be restored under another
name or time, never with other contents.
"""

import concurrent.futures
import hashlib
import os
import random
import shutil
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from vuqtest import format as F  # noqa: E402
from vuqtest import tools as T  # noqa: E402

MAIN = "s.vuq"
TIMEOUT = 600  # a guard against a hang, never a measure of speed
WORKERS = max(1, min(6, (os.cpu_count() or 2)))
FLIPS_PER_RECORD = 4  # sampled offsets in records that are not swept field by field


def _tree_v0(root):
    rnd = random.Random(7)
    os.makedirs(root, exist_ok=True)
    xattrs = {"user.comment": b"kept with the file", "user.mime": b"text/plain"} if T.xattrs_supported(root) else {}
    T.make_tree(root, {
        "src": {
            "a.txt": T.F(b"alpha line of a text file\n" * 1200, xattrs=xattrs),
            "d": {
                "r.bin": bytes(rnd.getrandbits(8) for _ in range(70000)),
                "e": {"t.txt": b"text in a subdirectory\n" * 60},
            },
            "ro.txt": T.F(b"read-only content\n" * 10, readonly=True),
            "empty": b"",
        }
    })


def _change_to_v1(root):
    rnd = random.Random(8)
    with open(os.path.join(root, "src", "d", "e", "t.txt"), "ab") as f:
        f.write(b"one more line\n")
    with open(os.path.join(root, "src", "new.bin"), "wb") as f:
        f.write(bytes(rnd.getrandbits(8) for _ in range(9000)))
    os.remove(os.path.join(root, "src", "empty"))


def _snapshot(root):
    """{relative path: bytes or None (directory)} below root."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for n in dirnames:
            out[os.path.relpath(os.path.join(dirpath, n), root)] = None
        for n in filenames:
            p = os.path.join(dirpath, n)
            with open(p, "rb") as f:
                out[os.path.relpath(p, root)] = f.read()
    return out


def _xattrs(root):
    """{relative path: {name: value}} of the user.* attributes of the files below root."""
    out = {}
    for dirpath, _, filenames in os.walk(root):
        for n in filenames:
            p = os.path.join(dirpath, n)
            try:
                names = [k for k in os.listxattr(p) if k.startswith("user.")]
            except OSError:
                names = []
            out[os.path.relpath(p, root)] = {k: os.getxattr(p, k) for k in names}
    return out


def _field_starts(cls):
    return [(name, off) for name, (off, _) in cls.OFFSETS.items()]


def _sample(label, length, k=FLIPS_PER_RECORD):
    """k offsets within a record of `length` bytes: its first and last byte, its middle, and
    picks of a generator seeded by the label (the same offsets on every run)."""
    if length <= 0:
        return []
    picks = {0, length - 1, length // 2}
    rnd = random.Random(label)
    while len(picks) < min(k, length):
        picks.add(rnd.randrange(length))
    return sorted(picks)


class Sample:
    """The tool-made sample archive, its trees and the table of damage cases."""

    def __init__(self, base, datafiles=True):
        self.base = base
        self.datafiles = datafiles
        self.work = os.path.join(base, "work")     # the tree the archiving runs see
        self.sound = os.path.join(base, "sound")   # the sound archive
        os.makedirs(self.work)
        os.makedirs(self.sound)
        self.arc = os.path.join(self.sound, MAIN)
        _tree_v0(self.work)
        sizes = ["-f64k"] if datafiles else []
        self._ok(T.run("vuqcreate", self.arc, "-b4k", "-l6", *sizes, cwd=self.sound))
        self._ok(T.run("vuqarchive", self.arc, "-nfirst", "-r", "src", cwd=self.work))
        self.expected = [_snapshot(self.work)]
        self.expected_xattrs = [_xattrs(self.work)]
        _change_to_v1(self.work)
        self._ok(T.run("vuqarchive", self.arc, "-nsecond", "-r", "src", cwd=self.work))
        self.expected.append(_snapshot(self.work))
        self.expected_xattrs.append(_xattrs(self.work))
        # the archiving runs of the sweep add this directory
        T.make_tree(os.path.join(self.work, "more"), {"added.txt": b"added by the sweep\n"})
        self.files = sorted(os.listdir(self.sound))
        self.bytes = {}
        for n in self.files:
            with open(os.path.join(self.sound, n), "rb") as f:
                self.bytes[n] = f.read()
        self.archive = F.read_archive(self.arc)
        self.archive.close()

    @staticmethod
    def _ok(r):
        if r.status != 0:
            raise AssertionError("making the sample failed: %r" % (r,))

    # -- the table --

    def records(self):
        """(label, file name, offset, length, field starts or None) of every record."""
        a = self.archive
        out = [("archive chunk", MAIN, 0, F.ARCHIVE_CHUNK_SIZE, _field_starts(F.ArchiveChunk))]
        for c in a.chapters:
            n = c.chapterNo
            out.append(("chapter %d chunk" % n, MAIN, c.offset, F.CHAPTER_CHUNK_SIZE, _field_starts(F.ChapterChunk)))
            for letter, h in sorted(c.sections.items()):
                out.append(("chapter %d section %s" % (n, letter), MAIN, h.offset, F.CHUNK_HEADER_SIZE,
                            _field_starts(F.ChunkHeader)))
            for i, b in enumerate(c.blocks):
                out.append(("chapter %d block record %d" % (n, i), MAIN, b.offset, F.BLOCK_RECORD_SIZE,
                            _field_starts(F.BlockRecord) if i == 0 else None))
            for i, e in enumerate(c.files):
                fields = None
                if i == 0 or e.extras:
                    fields = _field_starts(F.FileEntry) + [("name", F.FileEntry.SIZE)]
                    if e.extras:
                        fields.append(("extra header", F.FileEntry.SIZE + e.lenUTF8))
                out.append(("chapter %d file entry %d (%s)" % (n, i, e.name.decode(errors="replace")), MAIN,
                            e.offset, len(e.raw), fields))
            for i, d in enumerate(c.dfheaders):
                out.append(("chapter %d data file header %d" % (n, i), MAIN, d.offset, len(d.raw),
                            _field_starts(F.DataFileHeader) if i == 0 else None))
        for num, df in sorted(a.datafiles.items()):
            name = os.path.basename(df.path)
            out.append(("data file %d chunk header" % num, name, 0, F.CHUNK_HEADER_SIZE, _field_starts(F.ChunkHeader)))
            out.append(("data file %d head record" % num, name, df.header.offset, len(df.header.raw),
                        _field_starts(F.DataFileHeader) + [("name", F.DataFileHeader.SIZE)]))
        seen = set()
        for c in a.chapters:
            for b in c.blocks:
                if b.key() in seen or b.blockInfo & F.BLOCKINFO_STORED:
                    continue
                seen.add(b.key())
                name = MAIN if b.dataFileNo == 0 else os.path.basename(a.datafiles[b.dataFileNo].path)
                out.append(("block data F%d/B%d of chapter %d" % (b.fileNo, b.blockNo, c.chapterNo), name,
                            b.fileStartData, b.lenZip, None))
        return out

    def cases(self):
        """[(label, damage)]; damage: ("cut", file, length) or ("flip", file, offset, xor)."""
        cases = []
        cuts = {}
        for label, name, off, length, fields in self.records():
            for where, at in (("at", off), ("1 byte into", off + 1), ("in the middle of", off + length // 2)):
                if at < len(self.bytes[name]) and (name, at) not in cuts:
                    cuts[(name, at)] = "cut %s %s" % (where, label)
            if fields is not None:
                flips = [(fname, off + foff) for fname, foff in fields]
            else:
                flips = [("+%d" % d, off + d) for d in _sample(label, length)]
            for k, (what, at) in enumerate(flips):
                xor = (0xFF, 0x01, 0x80, 0x5A)[k % 4]
                cases.append(("flip %s byte %s (^0x%02X)" % (label, what, xor), ("flip", name, at, xor)))
        for name in self.files:
            cuts.setdefault((name, 0), "cut %s to nothing" % name)
        for (name, at), label in sorted(cuts.items()):
            cases.append((label, ("cut", name, at)))
        return cases


def _apply(sample, damage, directory):
    os.makedirs(directory)
    for n in sample.files:
        data = bytearray(sample.bytes[n])
        if damage[1] == n:
            if damage[0] == "cut":
                del data[damage[2]:]
            else:
                data[damage[2]] ^= damage[3]
        with open(os.path.join(directory, n), "wb") as f:
            f.write(data)


def _files_of(directory):
    out = {}
    for n in sorted(os.listdir(directory)):
        p = os.path.join(directory, n)
        if os.path.isfile(p) and n.startswith(MAIN):
            with open(p, "rb") as f:
                out[n] = f.read()
    return out


def _only_appended(before, after):
    """What a refusing run changed beyond bytes behind the old ends of the existing files (an
    end the archive header does not reach, as a killed run leaves it): [] when nothing."""
    changes = []
    for n in sorted(set(before) | set(after)):
        if n not in after:
            changes.append("%s removed" % n)
        elif n not in before:
            changes.append("%s created" % n)
        elif after[n][:len(before[n])] != before[n]:
            changes.append("%s changed within its old %d bytes" % (n, len(before[n])))
    return changes


def _said_something(r):
    return bool(r.err.strip()) or "failed" in r.out or "Error" in r.out or "error" in r.out


def _warned(r):
    return "warning" in r.err.lower() or "error" in r.err.lower()


def _compare_restore(sample, out_dir):
    """Problems of a restore of every chapter that claimed success: (hard, soft). Hard: a file
    with other contents than archived, or a file of the chapter that is nowhere (under any name)
    in its restore. Soft: a file restored without its extended attributes or with others (the
    run must at least have warned)."""
    problems, soft = [], []
    for no, expected in enumerate(sample.expected):
        root = os.path.join(out_dir, "Chap%04d" % no)
        got = _snapshot(root)
        got_xattrs = _xattrs(root)
        contents = {v for v in got.values() if v is not None}
        for path, data in expected.items():
            if data is None:
                continue
            if path in got:
                if got[path] != data:
                    problems.append("chapter %d: '%s' restored with other contents" % (no, path))
                elif got_xattrs.get(path) != sample.expected_xattrs[no].get(path):
                    soft.append("chapter %d: '%s' restored with other extended attributes %r"
                                    % (no, path, got_xattrs.get(path)))
            elif data not in contents:
                problems.append("chapter %d: '%s' is missing from the restore" % (no, path))
    return problems, soft


def _run_case(sample, index, label, damage):
    """Run one case; returns a list of problem texts (empty: the case holds)."""
    problems = []
    case = os.path.join(sample.base, "case%04d" % index)
    try:
        # vuqlist: every chapter's entries and block records
        lst = os.path.join(case, "list")
        _apply(sample, damage, lst)
        r = T.run("vuqlist", os.path.join(lst, MAIN), "-ll", "-lb", "*", cwd=lst, timeout=TIMEOUT)
        if r.status != 0 and not _said_something(r):
            problems.append("vuqlist failed (%d) without a word" % r.status)

        # vuqextract -t, and when it passes a real restore that must be right
        r = T.run("vuqextract", os.path.join(lst, MAIN), "-a", "-t", "*", cwd=lst, timeout=TIMEOUT)
        tested = r.status
        if r.status != 0 and not _said_something(r):
            problems.append("vuqextract -t failed (%d) without a word" % r.status)
        if r.status == 0:
            out = os.path.join(case, "restore")
            os.makedirs(out)
            x = T.run("vuqextract", os.path.join(lst, MAIN), "-a", "-p" + out, "*", cwd=out, timeout=TIMEOUT)
            if x.status == 0:
                hard, soft = _compare_restore(sample, out)
                if not _warned(x):
                    hard += soft
                problems += ["vuqextract -a ended with 0 but " + p for p in hard]
            elif not _said_something(x):
                problems.append("vuqextract -a failed (%d) without a word" % x.status)

        # vuqarchive -n and -l, each on its own copy
        for mode in ("-n", "-l"):
            d = os.path.join(case, "arc" + mode)
            _apply(sample, damage, d)
            before = _files_of(d)
            arc = os.path.join(d, MAIN)
            args = [arc, "-nthird" if mode == "-n" else "-l", "-r", "src", "more"]
            a = T.run("vuqarchive", *args, cwd=sample.work, timeout=TIMEOUT)
            after = _files_of(d)
            if a.status not in (0, -1) or (a.status == -1 and after == before):
                # a refusal: said so, and the archive as it was (bytes behind its end aside)
                if not _said_something(a):
                    problems.append("vuqarchive %s refused (%d) without a word" % (mode, a.status))
                changes = _only_appended(before, after)
                if changes:
                    problems.append("vuqarchive %s failed (%d) but changed the archive: %s"
                                    % (mode, a.status, "; ".join(changes)))
                continue
            t = T.run("vuqextract", arc, "-a", "-t", "*", cwd=d, timeout=TIMEOUT)
            if tested == 0 and t.status != 0:
                problems.append("vuqarchive %s (status %d) turned a sound archive into one that fails "
                                "vuqextract -t (%d)" % (mode, a.status, t.status))
            if mode == "-n":
                n = T.run("vuqextract", arc, "-c-0", "-t", "*", cwd=d, timeout=TIMEOUT)
                if n.status != 0:
                    problems.append("vuqarchive -n (status %d) wrote a new chapter that fails its test (%d)"
                                    % (a.status, n.status))
    except (T.ToolCrash, T.ToolHung) as e:
        problems.append(str(e)[:3000])
    finally:
        T._make_writable(case)
        shutil.rmtree(case, ignore_errors=True)
    return problems


def _sweep(sample, cases):
    """Problems of the cases, "label: problem" sorted."""
    failures = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=WORKERS) as pool:
        futures = {pool.submit(_run_case, sample, i, label, damage): label
                   for i, (label, damage) in enumerate(cases)}
        for fut in concurrent.futures.as_completed(futures):
            for p in fut.result():
                failures.append("%s: %s" % (futures[fut], p))
    return sorted(failures)


# Faults the sweep found whose mend is not in yet: (sample, case label) -> what goes wrong and where
# it must be mended. The sweep leaves them out; test_known_faults_still_fail checks that they still
# fail, so that a mend is noticed: then take the line out and the case is swept again.
KNOWN_FAULTS = {}


def _is_known(sample_name, label):
    return (sample_name, label) in KNOWN_FAULTS


class CorruptionSweep(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for tool in ("vuqcreate", "vuqarchive", "vuqlist", "vuqextract"):
            T.tool_path(tool)
        cls.base = tempfile.mkdtemp(prefix="vuq-sweep-")
        cls.samples = {"datafiles": Sample(os.path.join(cls.base, "datafiles"), datafiles=True),
                       "main": Sample(os.path.join(cls.base, "main"), datafiles=False)}

    @classmethod
    def tearDownClass(cls):
        T._make_writable(cls.base)
        shutil.rmtree(cls.base, ignore_errors=True)

    def test_samples_are_what_the_sweep_needs(self):
        for name, sample in self.samples.items():
            with self.subTest(sample=name):
                a = sample.archive
                self.assertEqual(len(a.chapters), 2)
                if sample.datafiles:
                    self.assertGreaterEqual(len(a.datafiles), 2, "the blocks should roll over into a second data file")
                else:
                    self.assertEqual(len(a.datafiles), 0)
                self.assertEqual([p for p in a.problems if p.kind != "tail"], [])
                self.assertTrue(any(e.extras for c in a.chapters for e in c.files) or not T.xattrs_supported(self.base),
                                "an entry with extended attributes")
                self.assertTrue(any(b.blockInfo & F.BLOCKINFO_STORED for b in a.chapters[1].blocks),
                                "the second chapter shares blocks with the first")

    def _check(self, name):
        sample = self.samples[name]
        cases = [(l, d) for l, d in sample.cases() if not _is_known(name, l)]
        self.assertGreater(len(cases), 300)
        failures = _sweep(sample, cases)
        self.assertEqual(failures, [], "%d problems in %d cases:\n%s" % (len(failures), len(cases), "\n".join(failures[:60])))

    def test_sweep_with_datafiles(self):
        self._check("datafiles")

    def test_sweep_main_file_only(self):
        self._check("main")

    def test_known_faults_still_fail(self):
        """Each known fault still shows; a mended one must leave KNOWN_FAULTS (and so the sweep)."""
        mended = []
        for (name, label), why in sorted(KNOWN_FAULTS.items()):
            cases = [(l, d) for l, d in self.samples[name].cases() if l == label]
            self.assertEqual(len(cases), 1, "no case %r in the %s sample" % (label, name))
            if not _sweep(self.samples[name], cases):
                mended.append("%s / %s" % (name, label))
        self.assertEqual(mended, [], "mended: take these out of KNOWN_FAULTS")

if __name__ == "__main__":
    unittest.main()
