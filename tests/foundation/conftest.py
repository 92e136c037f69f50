import pytest

from fakes.platform import FakePlatform


@pytest.fixture
def fake():
    with FakePlatform() as platform:
        yield platform


@pytest.fixture
def ovrpc():
    from quillon.mod.orvet.utils import ovrpc as module

    module.APIClient._get_token.cache_clear()
    yield module
    module.APIClient._get_token.cache_clear()


@pytest.fixture
def user_dir(tmp_path, monkeypatch):
    """A per-user folder of the test's own, read by clients made afterwards."""
    from quillon.mod.orvet import setting

    root = tmp_path / "ovquant-user"
    root.mkdir()
    monkeypatch.setattr(setting, "ROOT_PATH", str(root))
    return root


@pytest.fixture
def client(ovrpc, fake, user_dir):
    """A client of the fake service with a saved log-in token."""
    (user_dir / "auth").write_text(fake.login_token)
    return ovrpc.APIClient(base_url=fake.url)


@pytest.fixture
def clock(ovrpc, monkeypatch):
    """The token cache's clock, moved by hand."""

    class Clock(object):
        now = 1000.0

        def __call__(self):
            return self.now

    c = Clock()
    monkeypatch.setattr(ovrpc, "_token_clock", c)
    return c
