"""Futures JSON answers are refused past the same 16 MiB as XML answers,
before they are parsed, as bytes and as text."""
import json

import pytest

from live_helpers import StubClient

LIMIT = 16 * 1024 * 1024


def futures_frame(live_feed, instrument, answer):
    request = live_feed.FutureBaseDataRequest(instrument("rb2001.XSGE", "SHFE", "rb2001"))
    request.ov_api = StubClient(answer)
    request.set_start("20190821090000")
    request.set_end("20190821150000")
    return request.handle_minute()


def empty_bars(size):
    head = '{"error": null, "result": {"data": [{"4": "rb2001", "table": ['
    tail = "]}]}}"
    bars = ",".join(["{}"] * ((size - len(head) - len(tail) + 1) // 3))
    text = head + bars + tail
    return text + " " * (size - len(text))


@pytest.mark.parametrize("kind", [bytes, str])
def test_json_answers_over_16_mib_are_refused(live_feed, instrument, system_log, kind):
    text = empty_bars(LIMIT + 1)
    frame = futures_frame(live_feed, instrument, text.encode() if kind is bytes else text)
    assert frame.empty
    ((_, event, extra),) = system_log.records
    assert event == "get_live_feed_fail"
    assert extra["reason"] == "ValueError: JSON answer refused: 16777217 bytes is more than the 16 MiB limit"


def test_json_answer_of_exactly_the_limit_is_read(live_feed, instrument):
    doc = '{"error": null, "result": {"data": [{"4": "rb2001", "table": [{"1": "2019-08-21 09:01", "11": 2}]}]}}'
    frame = futures_frame(live_feed, instrument, (doc + " " * (LIMIT - len(doc))).encode())
    assert list(frame["close"]) == [2]
