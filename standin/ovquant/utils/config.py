"""Stand-in for the engine's run configuration: nested mappings whose
entries read and write as attributes."""


class RunConfig(dict):
    def __init__(self, *args, **kwargs):
        super(RunConfig, self).__init__(*args, **kwargs)
        for key, value in self.items():
            if isinstance(value, dict) and not isinstance(value, RunConfig):
                self[key] = RunConfig(value)

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError:
            raise AttributeError(name)

    def __setattr__(self, name, value):
        self[name] = value
