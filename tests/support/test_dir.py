"""The directory a test script writes in, as test_dir.h makes it for the
GoogleTest programs: its own, made under $TMPDIR when that is set, else
under $ZK_TEST_TMP_BASE (ctest sets it to the build tree's test-tmp) or the
base the script gives; removed when the script succeeds, kept (and named on
stderr) when it fails. While the script runs TMPDIR names it, so the
programs it starts write there too.

    sys.exit(test_dir.run(name, main, fallback_base))
"""
import os
import shutil
import sys
import tempfile


def run(name, main, fallback_base):
    """Calls main() inside a fresh directory; its result is the exit status."""
    base = os.environ.get("TMPDIR") or os.environ.get("ZK_TEST_TMP_BASE") or fallback_base
    os.makedirs(base, exist_ok=True)
    path = tempfile.mkdtemp(prefix=name.replace("/", "_") + ".", dir=base)
    os.environ["TMPDIR"] = path
    tempfile.tempdir = None
    status = 1
    try:
        status = main()
    except SystemExit as e:
        status = e.code
    finally:
        if status in (0, None):
            shutil.rmtree(path, ignore_errors=True)
        else:
            print(f"test files kept in {path}", file=sys.stderr)
    return status
