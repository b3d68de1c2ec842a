"""tl-anpr allocates through jemalloc with huge pages on request and two arenas, which spares it most
page faults at start-up and in each reading thread's first images."""
from conftest import run_tool


def test_the_tool_allocates_through_the_tuned_allocator():
    run = run_tool("--version", env={"MALLOC_CONF": "stats_print:true"})
    assert run.status == 0, run
    assert 'opt.thp: "always"' in run.err, run.err[:2000]
    assert "opt.narenas: 2" in run.err
