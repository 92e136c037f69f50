"""A fake of the futures broker list and site list services on 127.0.0.1.

It serves the broker list (XML) at BROKER_PATH and the site list (JSON) at
SITE_PATH?qsidList=<id>, records every request path it gets (undecoded), and
is scripted with the XML (text or bytes), a status for the broker list, and one answer
per broker id (a document, or (status, bytes)).

    with FakeBrokerSites() as fake:
        fake.broker_xml = '<root><b qsname="A" qsid="1" wtid="w"/></root>'
        fake.sites["1"] = {"code": 0, "data": [{"main": [{"ip": "h", "port": 1}]}]}
"""
import json
import threading
from urllib.parse import parse_qs, urlsplit

from fakes.loopback import LoopbackHTTPService

BROKER_PATH = "/futures/ctp_address.xml"
SITE_PATH = "/futgwapi/api/trade/v1/trade/gateway/config"


def broker_list(*brokers):
    """XML of broker records, each a mapping of attributes."""
    rows = "".join("<broker %s/>" % " ".join('%s="%s"' % kv for kv in b.items()) for b in brokers)
    return '<?xml version="1.0" encoding="utf-8"?><brokers>%s</brokers>' % rows


def site_list(*groups, code=0):
    """A site-list answer whose first data object maps names to site lists."""
    return {"code": code, "data": [dict(("group%d" % i, g) for i, g in enumerate(groups))]}


class FakeBrokerSites(LoopbackHTTPService):
    lifetime = 60.0

    def __init__(self):
        self.broker_xml = broker_list()
        self.broker_status = 200
        self.sites = {}
        self.paths = []
        self._lock = threading.Lock()

    @property
    def origin(self):
        return "http://127.0.0.1:%d" % self.port

    def requests_to(self, path):
        return [p for p in self.paths if urlsplit(p).path == path]

    def _handle(self, h):
        with self._lock:
            self.paths.append(h.path)
        parts = urlsplit(h.path)
        if parts.path == BROKER_PATH:
            xml = self.broker_xml
            status, body = self.broker_status, xml if isinstance(xml, bytes) else xml.encode("utf-8")
        elif parts.path == SITE_PATH:
            qsid = parse_qs(parts.query).get("qsidList", [""])[0]
            answer = self.sites.get(qsid, {"code": 1, "data": []})
            status, body = answer if isinstance(answer, tuple) else (200, json.dumps(answer).encode("utf-8"))
        else:
            status, body = 404, b"no such path"
        h.send_response(status)
        h.send_header("Content-Length", str(len(body)))
        h.end_headers()
        h.wfile.write(body)
