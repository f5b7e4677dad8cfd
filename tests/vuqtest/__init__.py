# vuqtest -- independent Python reader, writer and test helpers for vuq archives
"""Test helpers shared by the tests/test_*.py files.

    format  independent reader of the archive format (read_archive, record parse/pack, crc16)
    writer  builds sound or deliberately damaged archives (ArchiveBuilder, File, Extra)
    tools   runs the built tools from $VUQ_BIN_DIR, makes fixture trees, compares trees
    raw     parses the raw listing lines "A:", "C:", "F:" of vuqlist
    skips   skip_unless / have: skips that are logged, and fail on CI (every skip is logged)
    shim    runs a tool with the kill shim preloaded (counted, logged, killed at a call)

Use from a test file in tests/:
    sys.path.insert(0, os.path.dirname(__file__))
    from vuqtest import format, writer, tools, raw
"""

from . import skips  # noqa: F401,E402  (logs every skip of the test files)
