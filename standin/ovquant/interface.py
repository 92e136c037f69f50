"""Stand-in for the engine's plug-in interfaces."""


class AbstractMod(object):
    def start_up(self, env, mod_config):
        raise NotImplementedError

    def tear_down(self, code, exception=None):
        pass


class AbstractEventSource(object):
    def events(self, start_date, end_date, frequency):
        raise NotImplementedError
