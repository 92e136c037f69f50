import logging
import types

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



@pytest.fixture
def relay_client():
    from quillon.mod.tradeapi.sdk import relay_client as module
    return module


@pytest.fixture
def point_lists(relay_client, monkeypatch):
    """Points the client class's broker and site lists at a server's origin,
    its broker-list cache emptied (all restored afterwards)."""
    from fakes.broker_sites import BROKER_PATH, SITE_PATH

    cls = relay_client.GatewayClient

    def point(origin):
        monkeypatch.setattr(cls, "qs_info_url", origin + BROKER_PATH)
        monkeypatch.setattr(cls, "qs_site_url", origin + SITE_PATH + "?qsidList={}")
        monkeypatch.setattr(cls, "_qs_info", {})

    return point


@pytest.fixture
def sites(point_lists):
    """The fake broker and site lists, with the client class pointed at them."""
    from fakes.broker_sites import FakeBrokerSites

    with FakeBrokerSites() as fake:
        point_lists(fake.origin)
        yield fake


@pytest.fixture
def downloads(relay_client, monkeypatch):
    """The keyword arguments of every download the client makes."""
    import requests

    calls = []

    def get(url, **kwargs):
        calls.append((url, kwargs))
        return requests.get(url, **kwargs)

    monkeypatch.setattr(relay_client, "requests", types.SimpleNamespace(get=get, HTTPError=requests.HTTPError))
    return calls


@pytest.fixture
def platform_client(tmp_path, monkeypatch):
    """A platform-service client logged in to a fake service; the fake's
    `answers["trade_api"]` scripts the gateway authorisation."""
    from fakes.platform import FakePlatform
    from quillon.mod.orvet import setting
    from quillon.mod.orvet.utils import ovrpc

    root = tmp_path / "ovquant-user"
    root.mkdir()
    monkeypatch.setattr(setting, "ROOT_PATH", str(root))
    ovrpc.APIClient._get_token.cache_clear()
    with FakePlatform() as fake:
        (root / "auth").write_text(fake.login_token)
        fake.client = ovrpc.APIClient(base_url=fake.url)
        yield fake
    ovrpc.APIClient._get_token.cache_clear()
