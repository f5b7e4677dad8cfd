# raw.py -- parser of vuqlist's raw listing lines "A:", "C:" and "F:"
"""Parse the raw listing of vuqlist (-lr): lines of a type letter, ':', and fields joined
by ':', each field written as "%X:%s" (text length in upper-case hex, ':', the text).

    parse(output) -> Listing      output: bytes (or str) of vuqlist's standard output.
        The parse runs on the length prefixes, not on line ends, so texts holding ':' or
        even a newline come back whole. Lines that start with none of "A:", "C:", "F:" are
        kept in Listing.other. RawError (with .offset into the output) on a malformed line.
    Listing: .archive (ALine or None) .chapters [CLine] .files [FLine] .other [bytes]
    ALine: blockSize compression timestamp noOfChapters archiveSize dataFilesCount
           dataFilesSize vuqver comment
    CLine: chapterNo name creationTime ownFilePosition chapterSize comment noOfFiles
           lenOriAllFiles sizeBlockDataChunk ratio vuqver host
    FLine: chapterNo fileNo ctime mtime atime attributes lenOri lenZip md5 name
           noOfExtraHeaders extraWords extraLength field14
        Numbers are ints (ownFilePosition and attributes read as hex, ratio signed); texts,
        field14 (the extra length again, or a CRC text: the list tool chooses)
        and dates are bytes; md5 is the 32-digit text as bytes. Each line also has .fields
        (the raw field texts) and .offset.
        FLine.name is the displayed name: the stored name, "/" appended for a directory.
    expected_lines(arc, chapters=None) -> bytes
        The A: line and, for each chapter (all, or the numbers given), its C: line and the
        F: lines of its entries, made independently from a format.read_archive result.
        Field 14 repeats field 13; the extra data words are cut to 38 characters before
        the last ", " is dropped.
    field(text) -> bytes          one field as the list tool writes it: b"3:abc"
    line(letter, texts) -> bytes  a whole raw line from field texts
    date(epoch) -> bytes          "%Y%m%d_%H%M%S" in local time (tests run with TZ=UTC)
    epoch(date_bytes) -> int      the inverse, read as local time
"""

import time

A_FIELDS = ("blockSize", "compression", "timestamp", "noOfChapters", "archiveSize",
            "dataFilesCount", "dataFilesSize", "vuqver", "comment")
C_FIELDS = ("chapterNo", "name", "creationTime", "ownFilePosition", "chapterSize", "comment",
            "noOfFiles", "lenOriAllFiles", "sizeBlockDataChunk", "ratio", "vuqver", "host")
F_FIELDS = ("chapterNo", "fileNo", "ctime", "mtime", "atime", "attributes", "lenOri", "lenZip",
            "md5", "name", "noOfExtraHeaders", "extraWords", "extraLength", "field14")

# how each field is turned into a value: d decimal, s signed decimal, x hex, t text
A_KINDS = "ddtdddd" + "tt"
C_KINDS = "dttxdtddds" + "tt"
F_KINDS = "ddtttxddtt" + "dtdt"  # field 14 may carry a CRC text

LINE_KINDS = {b"A": (A_FIELDS, A_KINDS), b"C": (C_FIELDS, C_KINDS), b"F": (F_FIELDS, F_KINDS)}


class RawError(Exception):
    def __init__(self, msg, offset):
        self.offset = offset
        super().__init__("raw listing offset %d: %s" % (offset, msg))


class RawLine:
    def __init__(self, letter, names, values, texts, offset):
        self.letter = letter
        self.fields = texts
        self.offset = offset
        self._names = names
        for n, v in zip(names, values):
            setattr(self, n, v)

    def as_dict(self):
        return {n: getattr(self, n) for n in self._names}

    def __repr__(self):
        return "%s:%r" % (self.letter.decode(), self.as_dict())


class Listing:
    def __init__(self):
        self.archive = None
        self.chapters = []
        self.files = []
        self.other = []


def _convert(kind, text, pos):
    if kind == "t":
        return text
    try:
        s = text.decode("ascii")
        if kind == "x":
            if not s or s != s.upper() or s.startswith("-"):
                raise ValueError
            return int(s, 16)
        if kind == "s":
            return int(s)
        if not s.isdigit():
            raise ValueError
        return int(s)
    except ValueError:
        raise RawError("field %r is not a %s number" % (text, {"x": "hexadecimal", "s": "signed", "d": "decimal"}[kind]), pos)


def _fields(data, pos, count):
    """Read `count` length-prefixed fields from data[pos:]; returns (texts, new pos)."""
    texts = []
    for k in range(count):
        if k:
            if data[pos:pos + 1] != b":":
                raise RawError("expected ':' between fields %d and %d" % (k, k + 1), pos)
            pos += 1
        colon = data.find(b":", pos, pos + 10)
        if colon < 0:
            raise RawError("field %d has no length prefix" % (k + 1), pos)
        hexlen = data[pos:colon]
        try:
            n = int(hexlen.decode("ascii"), 16)
            if not hexlen or hexlen != hexlen.upper() or (len(hexlen) > 1 and hexlen.startswith(b"0")):
                raise ValueError
        except ValueError:
            raise RawError("bad length prefix %r of field %d" % (hexlen, k + 1), pos)
        start = colon + 1
        if start + n > len(data):
            raise RawError("field %d announces %d bytes, only %d left" % (k + 1, n, len(data) - start), pos)
        texts.append(bytes(data[start:start + n]))
        pos = start + n
    return texts, pos


def parse(output):
    """Parse vuqlist's raw output (see the module text)."""
    if isinstance(output, str):
        output = output.encode("utf-8", "surrogateescape")
    out = Listing()
    pos = 0
    while pos < len(output):
        letter = output[pos:pos + 1]
        if output[pos + 1:pos + 2] == b":" and letter in LINE_KINDS:
            names, kinds = LINE_KINDS[letter]
            texts, end = _fields(output, pos + 2, len(names))
            if output[end:end + 1] != b"\n":
                raise RawError("%s line does not end after its %d fields" % (letter.decode(), len(names)), end)
            values = [_convert(k, t, pos) for k, t in zip(kinds, texts)]
            rec = RawLine(letter, names, values, texts, pos)
            if letter == b"A":
                if out.archive is not None:
                    raise RawError("second A: line", pos)
                out.archive = rec
            elif letter == b"C":
                out.chapters.append(rec)
            else:
                out.files.append(rec)
            pos = end + 1
        else:
            nl = output.find(b"\n", pos)
            nl = len(output) if nl < 0 else nl
            out.other.append(bytes(output[pos:nl]))
            pos = nl + 1
    return out


def field(text):
    """One raw field: the length in upper-case hex, ':', the text."""
    if isinstance(text, str):
        text = text.encode("utf-8", "surrogateescape")
    return b"%X:%s" % (len(text), text)


def line(letter, texts):
    """A whole raw line of the given type letter from its field texts."""
    if isinstance(letter, str):
        letter = letter.encode()
    return letter + b":" + b":".join(field(t) for t in texts) + b"\n"


def date(epoch):
    return time.strftime("%Y%m%d_%H%M%S", time.localtime(epoch)).encode()


def epoch(text):
    if isinstance(text, bytes):
        text = text.decode("ascii")
    return int(time.mktime(time.strptime(text, "%Y%m%d_%H%M%S")))


HOST_TEXT = {0x0600: b"OS/2", 0x0B00: b"Win32", 0x0300: b"Unix"}
EXTRA_WORD = {0x0009: b"OS/2 EAs", 0x4453: b"NTFS Security", 0x4C41: b"OS/2 ACLs", 0x5855: b"Unix", 0x3338: b"Win 8.3"}


def _ratio(size, packed):
    """100 - packed * 100 / size, cut toward zero; 0 for an empty size."""
    return 0 if size == 0 else int(100 - packed * 100.0 / size)


def expected_lines(arc, chapters=None):
    """Raw lines as the list tool must print them for a read archive (see the module text)."""
    h = arc.header
    out = line("A", [b"%d" % h.blockSize, b"%d" % h.compression, date(h.timestamp), b"%d" % h.noOfChapters,
                     b"%d" % h.archiveSize, b"%d" % h.dataFilesCount, b"%d" % h.dataFilesSize, h.vuqver, h.comment])
    for ch in arc.chapters:
        c = ch.chunk
        if chapters is not None and c.chapterNo not in chapters:
            continue
        out += line("C", [b"%d" % c.chapterNo, c.name, date(c.creationTime), b"%X" % c.offset, b"%d" % c.chapterSize,
                          c.comment, b"%d" % c.noOfFiles, b"%d" % c.lenOriAllFiles, b"%d" % c.sizeBlockDataChunk,
                          b"%d" % _ratio(c.lenOriAllFiles, c.sizeBlockDataChunk + c.sizeBlockHeader), c.vuqver,
                          HOST_TEXT.get(c.hostSystem, b"unknown")])
        for e in ch.files:
            words = b"".join(EXTRA_WORD.get(x.type, b"[unknown]") + b", " for x in e.extras)[:38]
            if len(words) > 1:
                words = words[:-2]
            xlen = b"%d" % (sum(x.lenOri for x in e.extras) & 0xFFFFFFFF)
            out += line("F", [b"%d" % e.chapterNo, b"%d" % e.fileNo, date(e.ctime), date(e.mtime), date(e.atime),
                              b"%X" % e.attributes, b"%d" % e.lenOri, b"%d" % e.lenZip, e.md5.hex().upper().encode(),
                              e.name + (b"/" if e.is_dir else b""), b"%d" % e.noOfExtraHeaders, words, xlen, xlen])
    return out
