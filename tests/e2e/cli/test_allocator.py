"""Both programs allocate through jemalloc with huge pages on request and two arenas, which spares
them most page faults at start-up and in each reading thread's first images."""
import os

import pytest

from conftest import BUILD_DIR, run_tool


@pytest.mark.parametrize("program,args", [("tl-anpr", ["--version"]), ("tl-anpr-server", ["--help"])])
def test_the_programs_allocate_through_the_tuned_allocator(program, args):
    run = run_tool(*args, env={"MALLOC_CONF": "stats_print:true"}, program=os.path.join(BUILD_DIR, "bin", program))
    assert run.status == 0, run
    assert 'opt.thp: "always"' in run.err, run.err[:2000]
    assert "opt.narenas: 2" in run.err
