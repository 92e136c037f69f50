import functools

import pytest

from ovquant.const import EXECUTION_PHASE
from ovquant.environment import Environment
from ovquant.execution_context import ExecutionContext
from ovquant.utils.exception import InvalidArgument, PhaseError
from quillon.mod.orvet.api import api_shared

BENCH = "000300.XSHG"  # the instrument the env fixture knows
NOT_A_LIST = "enable_profile 参数不是 list() 类型"


def in_phase(phase=EXECUTION_PHASE.ON_INIT):
    return ExecutionContext(phase)


class Calls(object):
    """A stand-in callable that keeps its calls."""

    def __init__(self, result=None):
        self.calls = []
        self.result = result

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result


def test_exported_names_and_docs():
    assert api_shared.__all__ == ["enable_profile", "set_benchmark", "record", "record_json"]
    namespace = {}
    exec("from quillon.mod.orvet.api.api_shared import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == sorted(api_shared.__all__)
    for name in api_shared.__all__:
        assert getattr(api_shared, name).__name__ == name
    assert api_shared.set_benchmark.__doc__ == "设置基准"
    assert (api_shared.enable_profile.__doc__, api_shared.record.__doc__, api_shared.record_json.__doc__) == (None,) * 3
    assert api_shared.noop(1, 2, k=3) is None


def test_export_as_api_lists_the_name_then_wraps(monkeypatch):
    wrapped = []
    monkeypatch.setattr(api_shared, "__all__", list(api_shared.__all__))
    monkeypatch.setattr(api_shared, "decorate_api_exc", lambda f: wrapped.append(f) or "api:" + f.__name__)

    def extra():
        pass

    assert api_shared.export_as_api(extra) == "api:extra"
    assert wrapped == [extra] and api_shared.__all__[-1] == "extra"


def test_decoration_order_of_set_benchmark(env):
    # API wrapper outermost, then the phase guard, then the resume-mode test,
    # then the body with its argument check.
    env.config.base.resume_mode = True
    with pytest.raises(PhaseError) as refused:
        api_shared.set_benchmark(BENCH)
    assert refused.value.api_function == "set_benchmark"
    with in_phase():
        assert api_shared.set_benchmark("not-an-instrument") is None
    assert env.config.base.benchmark is None
    # enable_profile does not pass through the API wrapper.
    Environment._env = None
    with pytest.raises(AttributeError) as failed:
        api_shared.enable_profile()
    assert not hasattr(failed.value, "api_function")


def test_enable_profile(env, user_lines):
    extra = env.config.extra
    assert api_shared.enable_profile() is None
    shared = extra.profiler_functions
    assert extra.enable_profiler is True and shared == []
    extra.profiler_functions = None
    api_shared.enable_profile()
    assert extra.profiler_functions is shared  # one default list for every call

    class Functions(list):
        pass

    for given in ([print], Functions([len])):
        api_shared.enable_profile(given)
        assert extra.profiler_functions is given
    assert user_lines == []


@pytest.mark.parametrize("given", [(print,), None, "print", {"f": print}])
def test_enable_profile_refuses_what_is_not_a_list(env, user_lines, given):
    assert api_shared.enable_profile(given) is None
    assert user_lines == [("ERROR", NOT_A_LIST)]
    assert (env.config.extra.enable_profiler, env.config.extra.profiler_functions) == (False, None)


def test_resume_mode_makes_enable_profile_and_set_benchmark_do_nothing(env, user_lines):
    env.config.base.resume_mode = 1
    assert api_shared.enable_profile([print]) is None
    with in_phase():
        assert api_shared.set_benchmark(BENCH) is None
    assert (env.config.extra.enable_profiler, env.config.base.benchmark, user_lines) == (False, None, [])


def test_set_benchmark(env, user_lines, monkeypatch):
    with in_phase():
        assert api_shared.set_benchmark(BENCH) is None
    assert env.config.base.benchmark == BENCH and user_lines == [("INFO", BENCH)]
    info = Calls()
    monkeypatch.setattr(api_shared.in_log, "info", info)
    with in_phase():
        api_shared.set_benchmark(BENCH)
    assert info.calls == [((BENCH,), {"type": "BENCHMARK"})]


@pytest.mark.parametrize("phase, value, error", [
    (None, BENCH, PhaseError),
    (EXECUTION_PHASE.ON_BAR, BENCH, PhaseError),
    (EXECUTION_PHASE.ON_INIT, "000001.XSHE", InvalidArgument),
    (EXECUTION_PHASE.ON_INIT, 300, InvalidArgument),
])
def test_set_benchmark_refused(env, user_lines, phase, value, error):
    env.config.base.benchmark = "kept"
    with pytest.raises(error):
        if phase is None:
            api_shared.set_benchmark(value)
        else:
            with in_phase(phase):
                api_shared.set_benchmark(value)
    assert env.config.base.benchmark == "kept" and user_lines == []


@pytest.mark.parametrize("start, calls, expected", [
    ({}, [{"a": 1}, {"b": 2}], {"a": 1, "b": 2}),
    ({}, [{"a": 1}, {"b": 2}, {"a": 3}], {"a": 3, "b": 2}),
    (None, [{"a": 1}], {"a": 1}),
    ({"old": 0}, [{"a": 1}], {"old": 0, "a": 1}),
    ({}, [{}], {}),
])
def test_record(env, start, calls, expected):
    env.record_dict = start
    for values in calls:
        assert api_shared.record(**values) is None
    assert env.record_dict == expected


def test_record_replaces_an_empty_mapping_with_a_new_one(env):
    empty = {}
    env.record_dict = empty
    values = {"a": 1}
    api_shared.record(**values)
    assert env.record_dict == {"a": 1} and env.record_dict is not values and empty == {}
    values["a"] = 2
    assert env.record_dict == {"a": 1}


def test_record_without_environment_or_with_positionals(env, monkeypatch):
    with pytest.raises(TypeError, match=r"^record\(\) takes 0 positional arguments but 1 was given$"):
        api_shared.record({"a": 1})
    with pytest.raises(TypeError, match=r"^record_json\(\) takes 0 positional arguments but 2 were given$"):
        api_shared.record_json(1, 2)
    assert env.record_dict == {}
    monkeypatch.setattr(Environment, "_env", None)
    assert api_shared.record(a=1) is None and api_shared.record_json(a=1) is None


@pytest.mark.parametrize("value, text", [
    ([1, 2], "[1, 2]"),
    ("中文", '"\\u4e2d\\u6587"'),
    ({"k": None, "v": True}, '{"k": null, "v": true}'),
    (float("nan"), "NaN"),
    (float("-inf"), "-Infinity"),
    (1.5, "1.5"),
])
def test_record_json_encodes_with_the_default_encoder(env, value, text):
    api_shared.record_json(x=value)
    assert env.record_dict == {"x": text}


def test_record_json_goes_through_the_exported_record(env, monkeypatch):
    record = Calls()
    monkeypatch.setattr(api_shared, "record", record)
    api_shared.record_json(a=[1], b="x")
    assert record.calls == [((), {"a": "[1]", "b": '"x"'})]


def test_record_json_records_nothing_when_a_value_cannot_be_encoded(env):
    with pytest.raises(TypeError, match="not JSON serializable"):
        api_shared.record_json(a=1, b=object())
    assert env.record_dict == {}


@pytest.mark.parametrize("decorator, resume, runs", [
    (api_shared.resume_mode_noeffect, False, True),
    (api_shared.resume_mode_noeffect, True, False),
    (api_shared.backtest_mode_noeffect, False, False),
    (api_shared.backtest_mode_noeffect, True, True),
])
def test_mode_decorators(env, monkeypatch, decorator, resume, runs):
    noop = Calls()
    monkeypatch.setattr(api_shared, "noop", noop)
    env.config.base.resume_mode = resume

    def scale(x, factor=2):
        """Scales x."""
        return x * factor

    wrapped = decorator(scale)
    assert (wrapped.__name__, wrapped.__doc__, wrapped.__wrapped__) == ("scale", "Scales x.", scale)
    assert wrapped(3, factor=5) == (15 if runs else None)
    assert noop.calls == ([] if runs else [((3,), {"factor": 5})])

    class Holder(object):
        factor = 7
        method = decorator(lambda self, x: self.factor * x)

    assert Holder().method(2) == (14 if runs else None)
    assert Holder.method is Holder.__dict__["method"]


def test_mode_decorators_read_the_switch_at_each_call(env):
    # Also over a callable without a name of its own.
    wrapped = api_shared.resume_mode_noeffect(functools.partial(str.format, "ran {}"))
    assert wrapped(1) == "ran 1"
    env.config.base.resume_mode = True
    assert wrapped(2) is None
    env.config.base.resume_mode = False
    assert wrapped(3) == "ran 3"
    assert api_shared.enable_profile.__qualname__ == "enable_profile"
