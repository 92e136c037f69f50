"""Stand-in for the engine's text representation helpers."""


def properties(obj):
    result = {}
    for cls in reversed(type(obj).__mro__):
        for name, member in vars(cls).items():
            if isinstance(member, property) and not name.startswith("_"):
                try:
                    result[name] = getattr(obj, name)
                except Exception:
                    pass
    return result


def property_repr(self):
    items = ", ".join("%s=%r" % kv for kv in sorted(properties(self).items()))
    return "%s(%s)" % (type(self).__name__, items)
