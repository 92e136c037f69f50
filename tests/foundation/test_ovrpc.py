import datetime
import os
import pickle
import stat
import types
import zlib

import msgpack
import numpy as np
import pandas as pd
import pytest
import requests

from fakes.platform import pack
from quillon import __version__
from quillon.utils.exception import APIException

NOT_LOGGED_IN = "账号未登录, 请先登录!"
REFRESH_REFUSED = "账号认证失败, 请重新登录!"


@pytest.fixture
def spy(ovrpc, monkeypatch):
    """Records the keyword arguments of every HTTP call the client makes."""
    calls = []

    def request(*args, **kwargs):
        calls.append(("request", args, kwargs))
        return requests.request(*args, **kwargs)

    def post(*args, **kwargs):
        calls.append(("post", args, kwargs))
        return requests.post(*args, **kwargs)

    monkeypatch.setattr(ovrpc, "requests",
                        types.SimpleNamespace(request=request, post=post, exceptions=requests.exceptions))
    return calls


def cached_tokens(ovrpc):
    return ovrpc.APIClient._get_token.cache_info().currsize


# ---------------------------------------------------------------- import and dispatch

def test_module_instance_and_address(run_python):
    code = ("import os; os.environ.pop('QUILLON_URL', None)\n"
            "from quillon.mod.orvet.utils import ovrpc\n"
            "print(ovrpc.APIClient.base_url, ovrpc.ov_api.base_url, ovrpc.ov_api._refresh_token)")
    assert run_python(code).stdout.split() == ["https://platform.invalid/sdk/"] * 2 + ["None"]
    code = ("import os\n"
            "from quillon.mod.orvet.utils import ovrpc\n"
            "os.environ['QUILLON_URL'] = 'http://changed/'\n"
            "print(ovrpc.ov_api.base_url, ovrpc.APIClient(base_url='').base_url,"
            " ovrpc.APIClient('latin-1', 'http://other/').base_url)")
    out = run_python(code, env={"QUILLON_URL": "http://127.0.0.1:1/x/"}).stdout.split()
    assert out == ["http://127.0.0.1:1/x/", "http://127.0.0.1:1/x/", "http://other/"]


def test_method_table(ovrpc):
    table = ovrpc.APIClient.request_methods
    assert list(table)[:3] == ["api_usage", "instruments", "trading_dates"] and len(table) == 12
    assert table["trading_dates"] == {"_method": "POST", "_path": "api/sdk_trading_dates"}
    assert table["get_fundamentals"]["_timeout"] == 60 and table["trade_api"]["_timeout"] == 30


def test_unknown_method_fails_at_lookup(ovrpc, fake, spy):
    with pytest.raises(APIException, match=r"^该方法\(no_such\)暂不支持\.$"):
        ovrpc.ov_api.no_such
    assert spy == [] and fake.requests == []


def test_no_token_sends_nothing(ovrpc, fake, user_dir, spy):
    client = ovrpc.APIClient(base_url=fake.url)
    assert client._refresh_token is None
    with pytest.raises(APIException, match=NOT_LOGGED_IN):
        client.trading_dates(mod="stock")
    assert spy == [] and fake.requests == []


# ---------------------------------------------------------------- requests

def test_named_call_wire_format(client, fake, spy):
    fake.answers["trading_dates"] = ["2020-01-02", "2020-01-03"]
    assert client.trading_dates(mod="stock") == ["2020-01-02", "2020-01-03"]
    refresh, call = fake.requests
    assert refresh.path == "/sdk/login"
    assert call.method == "POST" and call.path == "/sdk/api/sdk_trading_dates"
    assert call.headers["serialize-type"] == "0"
    assert call.headers["x-consumer-sdk-version"] == __version__
    assert call.headers["Authorization"] == "Bearer bearer-1"
    assert fake.kwargs_of(call) == {"mod": "stock"}
    assert spy[0][2]["timeout"] == 30  # the refresh is bounded too
    assert spy[1][1][:2] == ("POST", fake.url + "api/sdk_trading_dates")
    assert spy[1][2]["timeout"] == 10


@pytest.mark.parametrize("name, kwargs, timeout, sent", [
    ("get_fundamentals", {}, 60, {}),
    ("trade_api", {"atype": "futures", "_timeout": 5}, 5, {"atype": "futures"}),
    ("midhub_request", {"service": "s", "url": "u", "data": {"a": 1}}, 10,
     {"service": "s", "url": "u", "data": {"a": 1}}),
])
def test_reserved_keywords_stay_out_of_the_body(client, fake, spy, name, kwargs, timeout, sent):
    fake.answers[name] = {"ok": 1}
    assert getattr(client, name)(**kwargs) == {"ok": 1}
    assert fake.kwargs_of(fake.api_calls(name)[0]) == sent
    assert list(fake.kwargs_of(fake.api_calls(name)[0])) == list(sent)
    assert spy[-1][2]["timeout"] == timeout


def test_headers_override_is_per_call(client, fake):
    fake.answers["api_usage"] = 1
    fake.replies.append((200, pack(2)))
    assert client.api_usage(_headers={"Authorization": "Bearer other", "X-Extra": "1"}) == 2
    assert client.api_usage() == 1
    first, second = fake.api_calls()
    assert first.headers["Authorization"] == "Bearer other" and first.headers["X-Extra"] == "1"
    assert second.headers["Authorization"] == "Bearer bearer-1" and "X-Extra" not in second.headers


@pytest.mark.parametrize("call, message", [
    (lambda c: c.trading_dates("stock", _headers={"Authorization": "Bearer s3cret"}),
     "APIClient._request() got multiple values for argument '_method'"),
    (lambda c: c.login("alice", "s3cret", True),
     "APIClient.login() takes 3 positional arguments but 4 were given"),
    (lambda c: c.login(username="alice", password="s3cret", remember=True),
     "APIClient.login() got an unexpected keyword argument 'remember'"),
    (lambda c: c.login(password="s3cret"),
     "APIClient.login() missing 1 required positional argument: 'username'"),
])
def test_argument_errors_quote_no_values(client, fake, call, message):
    with pytest.raises(TypeError) as info:
        call(client)
    assert str(info.value) == message
    assert fake.requests == []


# ---------------------------------------------------------------- answers

FRAME = pd.DataFrame({"close": [1.5, 2.5], "code": ["a", "b"], "vol": [1, 2]},
                     index=pd.DatetimeIndex(["2020-01-02", "2020-01-03"], name="date"))


@pytest.mark.parametrize("value", [
    {"a": [1, 2.5, "文本", b"raw", None, True]},
    (1, 2),
    {1, 2},
    datetime.datetime(2020, 1, 2, 9, 30),
    pd.Timestamp("2020-01-02 09:30", tz="Asia/Shanghai"),
    np.array([(1, 2.5)], dtype=[("a", "<i8"), ("b", "<f8")]),
    FRAME,
    FRAME["close"],
])
@pytest.mark.parametrize("protocol", [2, pickle.DEFAULT_PROTOCOL, 5])
def test_pickled_answers_are_rebuilt(client, fake, value, protocol):
    fake.replies.append((200, pickle.dumps(zlib.compress(pickle.dumps(value, protocol=protocol)))))
    got = client.data_array()
    if isinstance(value, (pd.DataFrame, pd.Series)):
        assert got.equals(value) and got.index.equals(value.index)
    elif isinstance(value, np.ndarray):
        assert got.dtype == value.dtype and (got == value).all()
    else:
        assert got == value and type(got) is type(value)


def test_msgpack_answer(client, fake):
    fake.replies.append((200, pickle.dumps(zlib.compress(msgpack.packb({"s": "文本", "b": b"\x00", 1: [1]})))))
    assert client.instruments() == {"s": "文本", "b": b"\x00", 1: [1]}


class Boom(object):
    def __init__(self, path):
        self.path = path

    def __reduce__(self):
        return (os.mkdir, (self.path,))


@pytest.mark.parametrize("layer", ["inner", "outer"])
def test_answer_naming_other_callables_is_refused(client, fake, tmp_path, layer):
    marker = str(tmp_path / "ran")
    evil = pickle.dumps(Boom(marker))
    body = pickle.dumps(zlib.compress(evil)) if layer == "inner" else evil
    fake.replies.append((200, body))
    with pytest.raises(APIException, match="posix.mkdir"):
        client.data_array()
    assert not os.path.exists(marker)


@pytest.mark.parametrize("status, body, message", [
    (201, "created".encode(), "created"),
    (404, "找不到".encode(), "找不到"),
    (500, b"", ""),
])
def test_other_status_raises_with_body(client, fake, status, body, message):
    fake.replies.append((status, body))
    with pytest.raises(APIException) as info:
        client.api_usage()
    assert str(info.value) == message


def test_body_in_client_encoding(ovrpc, fake, user_dir):
    (user_dir / "auth").write_text(fake.login_token)
    client = ovrpc.APIClient("gbk", fake.url)
    fake.replies.append((500, "错误".encode("gbk")))
    with pytest.raises(APIException, match="错误"):
        client.api_usage()


def test_undecodable_200_answer(client, fake):
    fake.replies.append((200, pickle.dumps(b"not zlib")))
    with pytest.raises(zlib.error):
        client.api_usage()


# ---------------------------------------------------------------- read time-outs

@pytest.mark.parametrize("retry, delays, attempts, ok", [
    (0, [3], 1, False),
    (1, [3], 2, True),
    (1, [3, 3], 2, False),
    (3, [3, 3, 3], 4, True),
])
def test_read_timeouts_are_retried(client, fake, retry, delays, attempts, ok):
    fake.answers["run_api"] = "done"
    fake.delays.extend(delays)
    if ok:
        assert client.run_api(x=1, _timeout=1.0, _timeout_retry=retry) == "done"
    else:
        with pytest.raises(requests.exceptions.ReadTimeout):
            client.run_api(x=1, _timeout=1.0, _timeout_retry=retry)
    calls = fake.api_calls("run_api")
    assert len(calls) == attempts and {c.body for c in calls} == {calls[0].body}


def test_connection_errors_are_not_retried(ovrpc, client, spy, monkeypatch):
    client._get_token()
    client.base_url = "http://127.0.0.1:9/sdk/"
    with pytest.raises(requests.exceptions.ConnectionError):
        client.api_usage()
    assert [c[0] for c in spy] == ["post", "request"]


# ---------------------------------------------------------------- log-in and token

def test_login_saves_token_owner_only(ovrpc, fake, user_dir, spy):
    auth = user_dir / "auth"
    auth.write_text("old")
    os.chmod(auth, 0o644)
    client = ovrpc.APIClient(base_url=fake.url)
    assert client.login("alice", "s3cret") is True
    assert spy[0][0] == "post" and spy[0][2]["timeout"] == 30
    assert auth.read_text() == fake.login_token
    assert stat.S_IMODE(os.stat(auth).st_mode) == 0o600
    assert ovrpc.APIClient(base_url=fake.url)._refresh_token == fake.login_token
    (doc,) = fake.passport_calls("login")
    assert list(doc) == ["passport", "action"]
    assert pickle.loads(__import__("base64").b64decode(doc["passport"])) == ("alice", "s3cret")


def test_fresh_auth_file_is_owner_only(ovrpc, fake, user_dir):
    client = ovrpc.APIClient(base_url=fake.url)
    client.login(username="alice", password="s3cret")
    assert stat.S_IMODE(os.stat(user_dir / "auth").st_mode) == 0o600


@pytest.mark.parametrize("refusal, message", [
    (("密码错误", None), "密码错误"),
    (("密码错误", ""), "密码错误"),
    (("meta", "账号已冻结"), "账号已冻结"),
])
def test_refused_login(ovrpc, fake, user_dir, refusal, message):
    (user_dir / "auth").write_text("kept")
    client = ovrpc.APIClient(base_url=fake.url)
    fake.refuse_login = refusal
    with pytest.raises(APIException) as info:
        client.login("alice", "s3cret")
    assert str(info.value) == message and "s3cret" not in str(info.value)
    assert client._refresh_token == "kept" and (user_dir / "auth").read_text() == "kept"


@pytest.mark.parametrize("token, notice, field", [
    (5, None, "token"), (None, None, "token"), (["t"], None, "token"),
    ("fine", 5, "notice"), ("fine", {"text": "x"}, "notice"),
])
@pytest.mark.parametrize("action", ["login", "refresh"])
def test_malformed_log_in_answer_keeps_both_files(ovrpc, fake, user_dir, token, notice, field, action):
    (user_dir / "auth").write_text(fake.login_token)
    (user_dir / "notice").write_text("old notice")
    client = ovrpc.APIClient(base_url=fake.url)
    fake.notice = notice
    if action == "login":
        fake.login_token = token
        call = lambda: client.login("alice", "s3cret")
    else:
        fake.refresh_token = token
        call = client._get_token
    with pytest.raises(APIException, match='^登录应答无效: "%s" 应为文本' % field):
        call()
    assert (user_dir / "auth").read_text() == "login-token-0"
    assert (user_dir / "notice").read_text() == "old notice"
    assert client._refresh_token == "login-token-0" and cached_tokens(ovrpc) == 0
    assert sorted(p.name for p in user_dir.iterdir()) == ["auth", "notice"]


def test_a_failed_write_leaves_the_files_whole(ovrpc, fake, user_dir, monkeypatch):
    (user_dir / "auth").write_text("kept")
    client = ovrpc.APIClient(base_url=fake.url)

    def failing_fsync(fd):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(ovrpc.os, "fsync", failing_fsync)
    with pytest.raises(OSError, match="No space left"):
        client.login("alice", "s3cret")
    assert (user_dir / "auth").read_text() == "kept"
    assert sorted(p.name for p in user_dir.iterdir()) == ["auth"]


def test_token_is_cached_for_two_hours(client, fake, clock):
    fake.answers["api_usage"] = 1
    client.api_usage()
    client.api_usage()
    assert [d["passport"] for d in fake.passport_calls("refresh")] == [fake.login_token]
    clock.now += 7199
    client.api_usage()
    clock.now += 1
    client.api_usage()
    assert [d["passport"] for d in fake.passport_calls("refresh")] == [fake.login_token, "bearer-1"]
    assert fake.api_calls()[-1].headers["Authorization"] == "Bearer bearer-2"


def test_auth_file_line_end_is_part_of_the_passport(ovrpc, fake, user_dir, spy):
    (user_dir / "auth").write_text(fake.login_token + "\n")
    client = ovrpc.APIClient(base_url=fake.url)
    with pytest.raises(APIException, match=REFRESH_REFUSED):
        client._get_token()
    assert fake.passport_calls("refresh")[0]["passport"] == fake.login_token + "\n"


def test_refused_refresh_caches_nothing(client, fake, user_dir, ovrpc):
    fake.refuse_refresh = True
    fake.answers["api_usage"] = 1
    for _ in range(2):
        with pytest.raises(APIException, match=REFRESH_REFUSED):
            client.api_usage()
    assert len(fake.passport_calls("refresh")) == 2 and fake.api_calls() == []
    assert client._refresh_token == fake.login_token and cached_tokens(ovrpc) == 0
    fake.refuse_refresh = False
    assert client.api_usage() == 1


def test_notice_file(client, fake, user_dir):
    notice = user_dir / "notice"
    client._get_token()
    assert not notice.exists()
    fake.notice = "系统维护"
    client.login("alice", "s3cret")
    assert notice.read_text() == "系统维护"


def test_login_keeps_cached_bearer_and_logout_clears(client, fake, user_dir, ovrpc):
    fake.answers["api_usage"] = 1
    client.api_usage()
    fake.login_token = "login-token-1"
    fake.valid_tokens.add("login-token-1")
    client.login("alice", "s3cret")
    client.api_usage()
    assert fake.api_calls()[-1].headers["Authorization"] == "Bearer bearer-1"
    assert client.logout() is None and not (user_dir / "auth").exists()
    assert client.logout() is False and cached_tokens(ovrpc) == 0
    with pytest.raises(APIException, match=NOT_LOGGED_IN):
        client.api_usage()


def test_one_cache_entry_for_the_process(client, fake, ovrpc, user_dir):
    other = ovrpc.APIClient(base_url=fake.url)
    for c in (client, other, client):
        c._get_token()
    assert len(fake.passport_calls("refresh")) == 3 and cached_tokens(ovrpc) == 1


def test_secrets_stay_out_of_logs(client, fake, caplog):
    caplog.set_level("DEBUG")
    client.login("alice", "s3cret")
    client._get_token()
    assert not any(s in caplog.text for s in ("s3cret", fake.login_token, "bearer-1"))
