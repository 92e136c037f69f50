"""Threaded cases, each run in a fresh interpreter: first use is part of what
is tried, and a hang or a crash fails the case (with its threads' stacks)
instead of blocking the run."""

PRELUDE = """
import faulthandler, sys, threading
faulthandler.enable()
faulthandler.dump_traceback_later(60, exit=True)

def together(n, work):
    # Runs work(i) in n threads released at once; returns (results, errors).
    start, results, errors = threading.Barrier(n), [], []
    def run(i):
        try:
            start.wait()
            results.append(work(i))
        except BaseException as e:
            errors.append(e)
    threads = [threading.Thread(target=run, args=(i,)) for i in range(n)]
    for t in threads: t.start()
    for t in threads: t.join()
    return results, errors

def all_of(n, work):
    results, errors = together(n, work)
    if errors: raise errors[0]
    return results
"""


def run_case(run_python, code, *args):
    """Runs `code` after the prelude with sys.argv[1:] = args (strings)."""
    run_python("import sys; sys.argv[1:] = %r\n" % [str(a) for a in args] + PRELUDE + code)
