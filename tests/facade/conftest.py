import pytest

from facade_fixtures import RecordingSource
from quillon.mod.stock.data.feed_gateway import FeedGateway


@pytest.fixture
def source():
    return RecordingSource()


@pytest.fixture
def gateway(source):
    return FeedGateway(source)
