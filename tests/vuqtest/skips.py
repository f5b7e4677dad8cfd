# skips.py -- skips that are seen: every skipped test or check is logged, and on CI a missing
# capability that CI has fails instead
"""A skipped Python test is one "passed" line in ctest; what it did not check is invisible.
Every skip of a test file that imports vuqtest is appended to $VUQ_SKIP_LOG (one line per case;
scripts/test.sh prints them at the end). A test that needs something of the machine asks for it:

    skip_unless(what, ok, reason)   the whole test: skipped when not ok
    have(what, ok, reason) -> ok    one part of a test (e.g. the xattr comparison): a line in the
                                    log when not ok, the rest of the test goes on

With CI=true both fail instead when `ci` is set (the default): CI runs as root on a temp file
system with user.* xattrs, and scripts/setup.sh installs the time zone data and attr. A skip
that is a property of the build (too slow under the sanitizers) passes ci=False.
"""

import os
import sys
import unittest

LOG = os.environ.get("VUQ_SKIP_LOG", "")
ON_CI = os.environ.get("CI", "").lower() == "true"


def _where():
    """The running test's id, found on the stack (or the script's name)."""
    f = sys._getframe(1)
    while f is not None:
        me = f.f_locals.get("self")
        if isinstance(me, unittest.TestCase):
            return me.id()
        f = f.f_back
    return os.path.basename(sys.argv[0])


def _log(line):
    if not LOG:
        return
    with open(LOG, "a", encoding="utf-8") as f:
        f.write(line.rstrip("\n") + "\n")


def _missing(what, reason):
    return "missing %s%s" % (what, (": " + reason) if reason else "")


def skip_unless(what, ok, reason="", ci=True):
    if ok:
        return
    if ci and ON_CI:
        raise AssertionError("CI must have %s (%s)" % (what, reason))
    raise unittest.SkipTest(_missing(what, reason))


def have(what, ok, reason="", ci=True):
    if ok:
        return True
    if ci and ON_CI:
        raise AssertionError("CI must have %s (%s)" % (what, reason))
    _log("%s: part skipped, %s" % (_where(), _missing(what, reason)))
    return False


def _install():
    """Every skip, however it is raised (skipTest, skipIf, SkipTest), goes to the log."""
    if getattr(unittest.TestResult, "_vuq_logged", False):
        return
    original = unittest.TestResult.addSkip

    def addSkip(self, test, reason):
        _log("%s: skipped, %s" % (test.id(), reason))
        return original(self, test, reason)

    unittest.TestResult.addSkip = addSkip
    unittest.TestResult._vuq_logged = True


_install()
