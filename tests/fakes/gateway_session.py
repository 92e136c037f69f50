"""A scripted stand-in for the package's gateway session.

`gateway_session_class(journal, reply)` makes a session class whose instances
write every step they are asked for into `journal`, in order, and answer the
account log-in with `reply(meta, args)` (default: success with an investor
key of 12345). Steps can be made to fail with `fail_at`."""
import types


def answer_meta(error_code=0, error_text=b""):
    return types.SimpleNamespace(error_code=error_code, error_text=error_text)


def granted(investor_key=12345):
    def reply(meta, args):
        return answer_meta(), {"login": {"investor_key": investor_key}}

    return reply


def gateway_session_class(journal, reply=None, fail_at=None):
    reply = reply or granted()

    class FakeGatewaySession(object):
        def __init__(self, **kwargs):
            journal.append(("__init__", kwargs))

        def _step(self, name, *args, **kwargs):
            journal.append((name, args, kwargs))
            if name == fail_at:
                raise ConnectionError("gateway step %s failed" % name)

        def protocol_comfirm(self):
            self._step("protocol_comfirm")

        def protocol_auth(self):
            self._step("protocol_auth")

        def client_auth(self, auth_code):
            self._step("client_auth", auth_code=auth_code)

        def client_login(self, client_id, client_name):
            self._step("client_login", client_id, client_name)

        def request_json(self, meta, args):
            self._step("request_json", meta=meta, args=args)
            return reply(meta, args)

    return FakeGatewaySession
