"""Helpers of the real-time bar request tests: a stub platform client, the
fetch through the driver and a builder of XML answers."""
import pandas as pd


class StubClient(object):
    """A platform client that answers every relay call with the next of its
    answers (an exception instance is raised) and records the calls."""

    def __init__(self, *answers):
        self.answers = list(answers)
        self.calls = []

    def midhub_request(self, **kwargs):
        self.calls.append(kwargs)
        answer = self.answers.pop(0) if len(self.answers) > 1 else self.answers[0]
        if isinstance(answer, BaseException):
            raise answer
        return answer


def fetch(live_feed, request, start, end, date_type, logger=None):
    from ovquant.utils.logger import Logger

    feed = live_feed.LiveFeed(logger or Logger("driver"), request)
    return feed.get_live_feed(pd.Timestamp(start), pd.Timestamp(end), date_type)


def xml_answer(*codes, declaration=True):
    """A stock or option answer: codes as (code, [record, ...]) where a record
    is a list of (id, value text or None for an Item without Value)."""
    out = ['<?xml version="1.0" encoding="GB2312"?>' if declaration else "", "<Root><DataResult>"]
    for code, records in codes:
        out.append('<CodeIndex Code="%s">' % code if code is not None else "<CodeIndex>")
        for record in records:
            out.append("<Record>")
            for item_id, value in record:
                value_xml = "" if value is None else "<Value>%s</Value>" % value
                out.append('<Item Id="%s">%s</Item>' % (item_id, value_xml))
            out.append("</Record>")
        out.append("</CodeIndex>")
    out.append("</DataResult></Root>")
    return "".join(out).encode("gb2312")
