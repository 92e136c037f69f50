"""The one process-wide RPC client when 8 threads ask for it first."""
from thread_cases import run_case

# A client whose making takes a while and runs Python: 8 threads get one
# (made once); a failing making leaves none, and the next asker makes it.
FIRST_CLIENT = """
import time
from quillon.mod.tradeapi.api import broker_app

made = []
class Client(object):
    fail = True
    def __init__(self):
        for _ in range(20):
            time.sleep(0.001)
        if Client.fail:
            raise ConnectionError("trading client down")
        made.append(self)

broker_app.TallyraClient = Client
clients, errors = together(8, lambda i: broker_app.TraderRPC())
assert not clients and len(errors) == 8 and broker_app.TraderRPC._instance is None, errors
Client.fail = False
clients = all_of(8, lambda i: broker_app.TraderRPC())
assert len(made) == 1 and all(c is made[0] for c in clients)
"""


def test_first_client_from_8_threads(run_python):
    run_case(run_python, FIRST_CLIENT)
