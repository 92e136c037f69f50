import pytest

from fakes.selection_service import FakeSelectionService


@pytest.fixture
def service():
    with FakeSelectionService() as fake:
        yield fake


@pytest.fixture
def wisqo_url(service, monkeypatch):
    """The service address set on `setting` for the test, as the host does."""
    from quillon.mod.orvet import setting

    monkeypatch.setattr(setting, "WISQO_URL", service.url, raising=False)
    return service.url


@pytest.fixture
def warnings(monkeypatch):
    """The warnings that the strategy-facing log front writes during the test
    (the front writes only while it has a run key)."""
    from ovquant.utils import logger as engine_logger
    from quillon.mod.orvet.utils.recorder import log

    lines = []
    monkeypatch.setattr(engine_logger.user_normal_log, "lines", lines)
    monkeypatch.setattr(log, "key", b"query-tests")
    monkeypatch.setattr(log, "limited", 0)

    def written():
        return [message for level, message in lines if level == "WARNING"]

    return written
