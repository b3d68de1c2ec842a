"""A folder written whole or not at all: built in a temporary folder beside it and moved into place only
when the build finished, so an interrupted run never leaves a half-written set behind."""
import contextlib
import os
import shutil
import tempfile


@contextlib.contextmanager
def whole_folder(out, prefix):
    """Yields a temporary folder beside `out` (named from `prefix`); when the block ends without an
    exception it replaces `out`, otherwise it is removed."""
    parent = os.path.dirname(out)
    os.makedirs(parent, exist_ok=True)
    work = tempfile.mkdtemp(prefix=prefix, dir=parent)
    try:
        yield work
        if os.path.exists(out):
            shutil.rmtree(out)
        os.replace(work, out)
    except BaseException:
        shutil.rmtree(work, ignore_errors=True)
        raise
