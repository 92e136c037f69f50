"""Reading an HTTP answer under a content coding: a site list of 32 MiB (one
long field in it) sent
gzip-compressed by a loopback server, read by the gateway client's site-list
download (the body read raw and each coding undone within the answer limit)
and by the peer, the same list read with `requests.get(url).content`
(urllib3's own decoder, no limit) and `json.loads`. Both must give the same
sites. Prints seconds and the peak of Python allocations (tracemalloc) of
each, best of three.

Run: PYTHONPATH=build/python /usr/bin/python3 bench/bench_http_bodies.py
"""
import base64
import gzip
import json
import os
import random
import sys
import time
import tracemalloc

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))

import requests  # noqa: E402

from fakes.hostile_http import HostileServer, answer  # noqa: E402
from quillon.mod.tradeapi.sdk import relay_client  # noqa: E402

SIZE = 32 << 20
ROUNDS = 3
SITES = 100


def body():
    # A few sites and a long note: the read dominates, not the parse.
    note = base64.b64encode(random.Random(7).randbytes(SIZE * 3 // 4)).decode()
    sites = [{"ip": "10.0.0.%d" % i, "port": 9000 + i, "note": note if i == 0 else ""} for i in range(SITES)]
    return json.dumps({"code": 0, "data": [{"g": sites}]}).encode()


def measure(read):
    best_time, best_peak, out = None, None, None
    for _ in range(ROUNDS):
        tracemalloc.start()
        start = time.perf_counter()
        out = read()
        took = time.perf_counter() - start
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        best_time = took if best_time is None else min(best_time, took)
        best_peak = peak if best_peak is None else min(best_peak, peak)
    return best_time, best_peak, out


def main():
    plain = body()
    packed = gzip.compress(plain, 6)
    with HostileServer() as server:
        server.default = answer(200, packed, {"Content-Encoding": "gzip"})
        url = server.origin + "/sites"
        cls = relay_client.GatewayClient
        cls.qs_site_url = url + "?qsidList={}"

        def ours():
            return cls.get_qs_site("1")

        def peer():
            doc = json.loads(requests.get(url, timeout=30).content.decode("utf-8-sig"))
            return [site for value in doc["data"][0].values() if isinstance(value, list) for site in value]

        ours_time, ours_peak, ours_out = measure(ours)
        peer_time, peer_peak, peer_out = measure(peer)
    if ours_out != peer_out or len(ours_out) != SITES:
        print("disagree")
        sys.exit(1)
    mib = 1 << 20
    print("answer: %.1f MiB, %d KiB on the wire" % (len(plain) / mib, len(packed) // 1024))
    print("ours: %.3f s, peak %.1f MiB; peer: %.3f s, peak %.1f MiB"
          % (ours_time, ours_peak / mib, peer_time, peer_peak / mib))
    print("headline: gzip site list read | ours %.3f s | requests .content %.3f s | x%.2f"
          % (ours_time, peer_time, peer_time / ours_time))
    print("headline: peak Python memory of that read | ours %.1f MiB | requests .content %.1f MiB | x%.2f"
          % (ours_peak / mib, peer_peak / mib, peer_peak / ours_peak))


if __name__ == "__main__":
    main()
