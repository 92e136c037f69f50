"""The facade over the real local data source and a small data root.

Waits for the data source: the module skips until
`quillon.mod.stock.data.quick_feed` can be imported. Once it can, this is the
place for one pass over a small data root copied into the test: forwarding
(`_dividends`) and its AttributeError, the previous close and settlement, a
history window and a daily snapshot, a futures chain and the execution days.
"""
import pytest

pytest.importorskip("quillon.mod.stock.data.quick_feed",
                    reason="the local data source QuickFeed is not built yet")


@pytest.fixture
def data_root():
    pytest.skip("no small data root for QuickFeed has been written yet")


def test_facade_over_quick_feed(data_root):
    from quillon.mod.stock.data.feed_gateway import FeedGateway
    from quillon.mod.stock.data.quick_feed import QuickFeed

    gateway = FeedGateway(QuickFeed())
    assert gateway._data_source._dividends is gateway._dividends
    with pytest.raises(AttributeError):
        gateway.no_such_member
