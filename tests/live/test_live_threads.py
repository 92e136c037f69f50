"""A quotation answer given as a mutable buffer and rewritten by another
thread while it is parsed: each parse reads one state of it."""
import os

from thread_cases import run_case

LIVE_DIR = os.path.dirname(os.path.abspath(__file__))

# Two answers of one length: ASCII with closes at .5, and one with GB2312 text
# in a comment and closes at .7. The buffer flips between them during parses.
REWRITTEN = """
sys.path.insert(0, sys.argv[1])
from live_helpers import StubClient, xml_answer
from quillon.mod.stock.data import live_feed
from quillon.mod.stock.model import Instrument

def answer(cents, note):
    records = [[("1", "29082109%02d" % (i % 60)), ("11", "%d.%s" % (i, cents))] for i in range(10000)]
    text = xml_answer(("600000", records))
    head = text.index(b"<Root>")
    return text[:head] + ("<!--%s-->" % note).encode("gb2312") + text[head:]

plain, other = answer("5", "abcd"), answer("7", "\\u5e73\\u5b89")
assert len(plain) == len(other)
buf = bytearray(plain)
for given in (buf, memoryview(buf)):
    request = live_feed.StockBaseDataRequest(
        Instrument(order_book_id="600000.XSHG", market_hq="SHSE", symbol_hq="600000"), data_fix_fn=None)
    request.ov_api = StubClient(given)
    request.set_start("20190821093000")
    request.set_end("20190821150000")
    state = {"done": False}

    def flipper():
        while not state["done"]:
            buf[:] = other
            buf[:] = plain

    def parses():
        try:
            return [sorted(set((request.handle_minute()["close"] * 10 % 10).round())) for _ in range(20)]
        finally:
            state["done"] = True

    flip = threading.Thread(target=flipper)
    flip.start()
    try:
        seen = parses()
    finally:
        flip.join()
    assert all(s in ([5.0], [7.0]) for s in seen), (type(given), seen)
"""


def test_answer_rewritten_during_the_parse(run_python):
    run_case(run_python, REWRITTEN, LIVE_DIR)
