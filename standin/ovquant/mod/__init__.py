"""Stand-in for the engine's plug-in handler: loads the plug-ins that the
environment's configuration enables and starts them in priority order."""
import importlib


class ModHandler(object):
    def __init__(self):
        self._env = None
        self._mod_list = []

    def set_env(self, env):
        self._env = env
        mods = getattr(env.config, "mod", None) or {}
        enabled = [(name, conf) for name, conf in mods.items() if conf.get("enabled", False)]
        enabled.sort(key=lambda item: item[1].get("priority", 100))
        for name, conf in enabled:
            lib = conf.get("lib") or "ovquant.mod.ovquant_mod_" + name
            self._mod_list.append((name, importlib.import_module(lib).load_mod(), conf))

    def start_up(self):
        for _name, mod, conf in self._mod_list:
            mod.start_up(self._env, conf)

    def tear_down(self, code, exception=None):
        for _name, mod, _conf in reversed(self._mod_list):
            mod.tear_down(code, exception)
