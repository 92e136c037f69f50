"""Stand-in for the paper-trading service: frequency names and the engine
configuration of a paper run."""
from ovquant.utils.config import RunConfig


class SimulateService(object):
    map_frequncy = {"1d": "1d", "day": "1d", "daily": "1d", "1m": "1m", "minute": "1m"}

    def __init__(self, user_id, paper_id, run_id, persist_path):
        self.user_id = user_id
        self.paper_id = paper_id
        self.run_id = run_id
        self.persist_path = persist_path

    def gen_mod_config(self, config, market, capital_base):
        base = {"frequency": "1d", "market": market, "run_type": "p", "resume_mode": False,
                "benchmark": None, "accounts": {"STOCK": capital_base}}
        base.update(config.get("base", {}))
        return RunConfig({
            "base": base,
            "extra": {"enable_profiler": False, "profiler_functions": []},
            "mod": {"stock_paper": {"enabled": True, "lib": "quillon.mod.stock_paper", "priority": 100}},
        })
