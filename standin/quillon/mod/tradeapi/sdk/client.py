"""Stand-in for the package's futures gateway client base and gateway session.

The real session speaks the gateway's binary protocol (the messages of
`protogen`, the codecs of `common.compress`); this stand-in keeps what the
futures client passes to it and sends nothing, so tests put a scripted session
in its place."""


class GatewaySession(object):
    def __init__(self, ip, port, begin=b"", **options):
        self.ip = ip
        self.port = port
        self.begin = begin
        self.options = options
        self.steps = []

    def protocol_comfirm(self):
        self.steps.append(("protocol_comfirm",))

    def protocol_auth(self):
        self.steps.append(("protocol_auth",))

    def client_auth(self, auth_code=None):
        self.steps.append(("client_auth",))

    def client_login(self, client_id, client_name):
        self.steps.append(("client_login", client_id, client_name))

    def request_json(self, meta=None, args=None):
        raise NotImplementedError("the gateway session stand-in sends no request")


class GatewayClient(object):
    """Base of the futures gateway client: `connect` opens and keeps its
    session (the first RPC call does, when nothing has yet)."""

    def __init__(self, ip=None, port=None, client_id=None, password=None):
        self.ip = ip
        self.port = port
        self.client_id = client_id
        self._password = password
        self._session = None

    def _make_session(self, **kwargs):
        return GatewaySession(self.ip, self.port, **kwargs)

    def connect(self, **kwargs):
        self._session = self._make_session(**kwargs)
        return self._session

    def make_return(self, meta, result):
        return {"success": meta.error_code == 0, "result": result}

    def call_rpc_json(self, service_name, method_name, args, stream=False, channel_key="", service_type=0):
        if self._session is None:
            self.connect()
        meta = {"service_name": service_name, "method_name": method_name, "stream": stream,
                "channel_key": channel_key, "service_type": service_type}
        answer_meta, data = self._session.request_json(meta=meta, args=args)
        return self.make_return(answer_meta, data)
