import logging

import pytest

from fakes.trading_client import FakeTradingClient

WAIT = 5.0


@pytest.fixture
def trading_client():
    with FakeTradingClient() as fake:
        yield fake


@pytest.fixture
def broker_session():
    from quillon.mod.tradeapi.sdk import broker_session as module
    return module


@pytest.fixture
def open_session(broker_session, trading_client):
    """Opens sessions on the fake client; closes them and waits for their
    receive threads at the end."""
    made = []

    def open_(**kwargs):
        session = broker_session.TallyraSession("127.0.0.1", trading_client.port, **kwargs)
        made.append(session)
        assert trading_client.wait_connected()
        return session

    yield open_
    for session in made:
        session.close()
        session._recv_d.join(WAIT)
        assert not session._recv_d.is_alive()


@pytest.fixture
def session(open_session):
    return open_session()


@pytest.fixture
def logs(caplog):
    """Records of the package loggers, debug level included."""
    caplog.set_level(logging.DEBUG, logger="quillon")
    return caplog

