"""The futures client's broker list, site list, site choice and machine
description."""
import base64

import pytest
import requests

from fakes.broker_sites import BROKER_PATH, SITE_PATH, broker_list, site_list

NO_SITE = "该券商无可用站点!"


def plain(kwargs):
    """The keywords of a download but those that read it within its limits."""
    assert kwargs["stream"] is True and set(kwargs["hooks"]) == {"response"}
    return {k: v for k, v in kwargs.items() if k not in ("stream", "hooks")}


def test_broker_list_records_and_cache(relay_client, sites, downloads):
    sites.broker_xml = ('<?xml version="1.0" encoding="utf-8"?><list>'
                        '<a qsname="中信期货" qsid="1" wtid="w1"/><other qsid="orphan"/>'
                        '<b qsname="Dup" qsid="2" wtid="old" extra="x"/><c qsname="Dup" qsid="3" wtid="new"/></list>')
    cls = relay_client.GatewayClient
    got = cls.get_qs_info()
    assert got == {"中信期货": {"qsname": "中信期货", "qsid": "1", "wtid": "w1"},
                   "Dup": {"qsname": "Dup", "qsid": "3", "wtid": "new"}}
    assert cls._qs_info is got and cls.get_qs_info() is got
    assert len(sites.requests_to(BROKER_PATH)) == 1
    assert [(url, plain(kwargs)) for url, kwargs in downloads] == [(cls.qs_info_url, {"timeout": 10})]


def test_broker_list_cache_belongs_to_the_calling_class(relay_client, sites, monkeypatch):
    sites.broker_xml = broker_list({"qsname": "A", "qsid": "1"})

    class Sub(relay_client.GatewayClient):
        pass

    monkeypatch.setattr(Sub, "_qs_info", {}, raising=False)
    assert Sub.get_qs_info() == {"A": {"qsname": "A", "qsid": "1"}}
    assert relay_client.GatewayClient._qs_info == {}


def test_empty_broker_list_is_fetched_again(relay_client, sites):
    cls = relay_client.GatewayClient
    assert cls.get_qs_info() == {} and cls.get_qs_info() == {}
    assert len(sites.requests_to(BROKER_PATH)) == 2
    with pytest.raises(ValueError) as info:
        cls.select_site_auto("中信")
    assert info.value.args == ("未匹配到支持的券商: 中信",)


@pytest.mark.parametrize("status", [404, 503, 302])
def test_broker_list_error_status_raises_and_is_not_cached(relay_client, sites, status):
    sites.broker_xml = broker_list({"qsname": "A", "qsid": "1"})
    sites.broker_status = status
    with pytest.raises(requests.HTTPError):
        relay_client.GatewayClient.get_qs_info()
    assert relay_client.GatewayClient._qs_info == {}
    sites.broker_status = 200
    assert list(relay_client.GatewayClient.get_qs_info()) == ["A"]


@pytest.mark.parametrize("body, error", [(b"<unclosed>", SyntaxError), (b"<a>\xff</a>", UnicodeDecodeError)])
def test_broker_list_malformed(relay_client, sites, body, error):
    sites.broker_xml = body
    with pytest.raises(error):
        relay_client.GatewayClient.get_qs_info()
    assert relay_client.GatewayClient._qs_info == {}


def test_site_list_flattens_the_first_data_object(relay_client, sites, downloads):
    a, b, c = ({"ip": "10.0.0.%d" % i, "port": 9000 + i} for i in range(3))
    sites.sites["7"] = {"code": 0, "data": [{"g1": [a, b], "note": "text", "g2": [c]}, {"ignored": [a]}]}
    assert relay_client.GatewayClient.get_qs_site(7) == [a, b, c]
    assert plain(downloads[0][1]) == {"timeout": 10}
    sites.sites["8"] = {"code": 0, "data": [{"note": "no lists"}]}
    assert relay_client.GatewayClient.get_qs_site("8") == []


@pytest.mark.parametrize("answer, error", [
    ({"code": 1, "data": [{"g": [{"ip": "h", "port": 1}]}]}, ValueError),
    ({"code": 0, "data": []}, ValueError),
    ({"code": 0, "data": None}, ValueError),
    ({"data": [{"g": []}]}, KeyError),
    ({"code": 0}, KeyError),
    ((200, b"<html>not json"), ValueError),
])
def test_site_list_failures(relay_client, sites, answer, error):
    sites.sites["1"] = answer
    with pytest.raises(error) as info:
        relay_client.GatewayClient.get_qs_site("1")
    if error is ValueError and isinstance(answer, dict):
        assert info.value.args == (NO_SITE,)


def test_broker_id_is_percent_encoded_into_the_address(relay_client, sites):
    qsid = "a&b=c d/中"
    sites.sites[qsid] = site_list([{"ip": "h", "port": 1}])
    assert relay_client.GatewayClient.get_qs_site(qsid) == [{"ip": "h", "port": 1}]
    assert sites.requests_to(SITE_PATH) == [SITE_PATH + "?qsidList=a%26b%3Dc%20d%2F%E4%B8%AD"]


BROKERS = [{"qsname": "abcdefghij", "qsid": "1", "wtid": "w1"}, {"qsname": "中信期货", "qsid": "2", "wtid": "w2"},
           {"qsname": "ab", "qsid": "3", "wtid": "w3"}, {"qsname": "ba", "qsid": "4", "wtid": "w4"}]


@pytest.mark.parametrize("given, chosen", [
    ("abcdefghiX", "abcdefghij"),   # ratio 0.9
    ("中信", "中信期货"),
    ("a", "ba"),                    # equal ratios: the name that sorts later
    ("zzz", None), ("", None),      # nothing in common
])
def test_site_choice_by_fuzzy_name(relay_client, sites, monkeypatch, given, chosen):
    sites.broker_xml = broker_list(*BROKERS)
    for b in BROKERS:
        sites.sites[b["qsid"]] = site_list([{"ip": "host-" + b["qsid"], "port": "9001"}, {"ip": "x", "port": 1}])
    picked = []
    monkeypatch.setattr(relay_client, "choice", lambda seq: picked.append(seq) or seq[0])
    if chosen is None:
        with pytest.raises(ValueError) as info:
            relay_client.GatewayClient.select_site_auto(given)
        assert info.value.args == ("未匹配到支持的券商: " + given,)
        return
    broker, site = relay_client.GatewayClient.select_site_auto(given)
    record = next(b for b in BROKERS if b["qsname"] == chosen)
    assert broker == record and broker is relay_client.GatewayClient._qs_info[chosen]
    assert site == {"ip": "host-" + record["qsid"], "port": 9001} and type(site["port"]) is int
    assert len(picked) == 1 and len(picked[0]) == 2


def test_site_choice_uses_the_process_random_generator(relay_client, sites):
    sites.broker_xml = broker_list(*BROKERS[:1])
    sites.sites["1"] = site_list([{"ip": "h%d" % i, "port": i} for i in range(4)])
    seen = {relay_client.GatewayClient.select_site_auto("abcdefghij")[1]["port"] for _ in range(60)}
    assert seen == {0, 1, 2, 3}


@pytest.mark.parametrize("sites_answer, broker, error", [
    (site_list([]), BROKERS[0], IndexError),
    (site_list([{"ip": "h"}]), BROKERS[0], KeyError),
    (site_list([{"port": 1}]), BROKERS[0], KeyError),
    (site_list([{"ip": "h", "port": "90a"}]), BROKERS[0], ValueError),
    (site_list([{"ip": "h", "port": 1}]), {"qsname": "abcdefghij"}, KeyError),
])
def test_site_choice_failures(relay_client, sites, sites_answer, broker, error):
    sites.broker_xml = broker_list(broker)
    sites.sites["1"] = sites_answer
    with pytest.raises(error):
        relay_client.GatewayClient.select_site_auto("abcdefghij")


def test_machine_description(relay_client, monkeypatch):
    collected = b"host|Linux|x86_64"
    monkeypatch.setattr(relay_client.datacollect, "get_system_info", lambda: collected)
    monkeypatch.setattr(relay_client, "getnode", lambda: 0x0123456789AB)
    monkeypatch.setattr(relay_client, "platform", lambda: "Linux-6.1-x86_64")
    info = relay_client.GatewayClient.get_system_info()
    assert list(info) == ["collect_info", "client_info"]
    assert info["collect_info"] == base64.b64encode(collected).decode()
    assert info["client_info"] == "mac=01:23:45:67:89:ab|osv=Linux-6.1-x86_64|clientver=0.1.0"
    monkeypatch.setattr(relay_client, "getnode", lambda: 0x0A)
    assert relay_client.GatewayClient.get_system_info()["client_info"].startswith("mac=00:00:00:00:00:0a|")


def test_list_addresses(relay_client, run_python):
    cls = relay_client.GatewayClient
    assert cls.qs_info_url.startswith("https://") and cls.qs_info_url.endswith(BROKER_PATH)
    assert cls.qs_site_url.startswith("https://") and cls.qs_site_url.endswith(SITE_PATH + "?qsidList={}")
    assert cls._qs_site == {}
    code = ("from quillon.mod.tradeapi.sdk.relay_client import GatewayClient as C\n"
            "print(C.qs_info_url, C.qs_site_url)")
    env = {"QUILLON_GATEWAY_BROKER_HOST": "https://brokers.example", "QUILLON_GATEWAY_SITE_HOST": "https://api.example"}
    assert run_python(code, env=env).stdout.split() == ["https://brokers.example" + BROKER_PATH,
                                                        "https://api.example" + SITE_PATH + "?qsidList={}"]
