import datetime
import decimal
import fractions

import pytest

from quillon.mod.orvet.research.normal_query import table_builder
from quillon.mod.orvet.research.normal_query.table_builder import StrModel, StrModelAttr, StrQuery, valuation

TABLES = ["bonus", "valuation", "balance", "cashflow", "income", "profit_report", "profit_forecast", "operating",
          "debtrepay", "profit", "growth", "cashflow_sq", "income_sq", "profit_sq", "growth_sq", "asharevalue",
          "ashareoperate", "asharedebt", "ashareprofit"]

code, c, d = valuation.code, valuation.c, valuation.d


def test_module_tables_and_columns():
    assert table_builder.__all__ == TABLES
    for name in TABLES:
        table = getattr(table_builder, name)
        assert type(table) is StrModel and table.name == name and str(table) == name
    column = valuation.any_name_at_all
    assert type(column) is StrModelAttr
    assert (column.name, column.key, str(column)) == ("valuation", "any_name_at_all", "valuation.any_name_at_all")
    assert valuation.name == "valuation"  # the table's name, not a column
    assert repr(column).startswith("<quillon.mod.orvet.research.normal_query.table_builder.StrModelAttr object")
    with pytest.raises(TypeError, match="unhashable"):
        {column}
    with pytest.raises(TypeError, match="unhashable"):
        {column: 1}


OPERATORS = [
    (lambda: c == 10, "valuation.c==10"),
    (lambda: c != 10, "valuation.c!=10"),
    (lambda: c < 10, "valuation.c<10"),
    (lambda: c > 10, "valuation.c>10"),
    (lambda: c <= 10, "valuation.c<=10"),
    (lambda: c >= 10, "valuation.c>=10"),
    (lambda: 10 < c, "valuation.c>10"),
    (lambda: 10 >= c, "valuation.c<=10"),
    (lambda: 10 == c, "valuation.c==10"),
    (lambda: c.in_([1, 2]), "valuation.c.in_([1, 2])"),
    (lambda: c.is_(None), "valuation.c.is_(None)"),
    (lambda: c.any_("x"), "valuation.c.any_('x')"),
    (lambda: c.all_("x"), "valuation.c.all_('x')"),
    (lambda: c.label("pe"), "valuation.c.label('pe')"),
    (lambda: c.asc(), "valuation.c.asc()"),
    (lambda: c.desc(), "valuation.c.desc()"),
    (lambda: StrModelAttr(1, 2.5) == 0, "1.2.5==0"),
]


@pytest.mark.parametrize("make, text", OPERATORS)
def test_operators(make, text):
    assert make() == text


def _raises_in_iteration():
    yield 1
    raise ValueError("operand broke")


LITERALS = [
    ("a", "'a'"),
    ("it's", "\"it's\""),
    ("back\\slash", "'back\\\\slash'"),
    ("tab\t", "'tab\\t'"),
    (None, "None"),
    (True, "True"),
    (False, "False"),
    (-3, "-3"),
    (2.5, "2.5"),
    (decimal.Decimal("1.50"), "1.50"),
    (fractions.Fraction(1, 3), "1/3"),
    (1j, "1j"),
    (["a", "b"], "['a', 'b']"),
    (("a", "b"), "['a', 'b']"),
    ({3}, "[3]"),
    (range(3), "[0, 1, 2]"),
    ((x for x in "ab"), "['a', 'b']"),
    ({"k": 1, "j": 2}, "['k', 'j']"),
    (b"ab", "[97, 98]"),
    ([1, ("x", None), [True, 2.5]], "[1, ['x', None], [True, 2.5]]"),
    (["it's", "back\\slash"], "[\"it's\", 'back\\\\slash']"),
    ([decimal.Decimal("1.5")], "[Decimal('1.5')]"),
    (datetime.date(2020, 1, 2), "'2020-01-02'"),
    ([datetime.date(2020, 1, 2)], "['2020-01-02']"),
    (d, "'valuation.d'"),
    ([d, valuation], "['valuation.d', 'valuation']"),
]


@pytest.mark.parametrize("operand, literal", LITERALS)
def test_operand_literals(operand, literal):
    assert (c == operand) == "valuation.c==" + literal


def test_encode_levels():
    assert c._encode("a") == "'a'" and c._encode("a", 0) == "a"
    assert c._encode(d, top=0) == "valuation.d"
    assert c._encode(("a", [b"\x01"])) == ["a", [[1]]]


def test_operand_errors():
    with pytest.raises(ValueError, match="operand broke"):
        c.in_(_raises_in_iteration())

    class SelfNested(object):
        def __iter__(self):
            yield self

    with pytest.raises(RecursionError):
        c.in_(SelfNested())


def _full():
    return (StrQuery(code, c).filter(c > 10, code.in_(["a", "b"])).order_by(c.desc()).limit(10))


QUERIES = [
    (_full, "query(valuation.code, valuation.c).filter(valuation.c>10, valuation.code.in_(['a', 'b']))"
            ".order_by(valuation.c.desc()).limit(10)"),
    (lambda: StrQuery(code), "query(valuation.code).filter()"),
    (lambda: StrQuery(), "query().filter()"),
    (lambda: StrQuery(valuation, 1, "x"), "query(valuation, 1, x).filter()"),
    (lambda: StrQuery(code).order_by(), "query(valuation.code).filter().order_by()"),
    (lambda: StrQuery(code).order_by(c.desc(), code.asc()),
     "query(valuation.code).filter().order_by(valuation.c.desc(),valuation.code.asc())"),
    (lambda: StrQuery(code).order_by(c.asc()).order_by(c.desc()),
     "query(valuation.code).filter().order_by(valuation.c.desc())"),
    (lambda: StrQuery(code).filter(c > 1).filter(c < 5, c != 3),
     "query(valuation.code).filter(valuation.c>1, valuation.c<5, valuation.c!=3)"),
    (lambda: StrQuery(code).limit(0).offset(0), "query(valuation.code).filter().limit(0).offset(0)"),
    (lambda: StrQuery(code).limit(10).limit(None), "query(valuation.code).filter()"),
    (lambda: StrQuery(code).offset(10).offset(None), "query(valuation.code).filter()"),
    (lambda: StrQuery(code).offset(20), "query(valuation.code).filter().offset(20)"),
    (lambda: StrQuery(code).order_by(c.asc()).offset(20),
     "query(valuation.code).filter().order_by(valuation.c.asc()).offset(20)"),
    (lambda: StrQuery(code).offset(20).limit(10), "query(valuation.code).filter().limit(10).offset(20)"),
    (lambda: StrQuery(code).offset(limit=5).limit(limit=3), "query(valuation.code).filter().limit(3).offset(5)"),
    (lambda: StrQuery(code).limit((3,)), "query(valuation.code).filter().limit(3)"),
    (lambda: StrQuery(code).limit([1, 2]), "query(valuation.code).filter().limit([1, 2])"),
]


@pytest.mark.parametrize("build, text", QUERIES)
def test_query_text(build, text):
    assert str(build()) == text


def test_query_members_and_chaining():
    q = StrQuery(code, c)
    assert (q.fields, q.filters, q._order, q._limit, q._offset) == ((code, c), [], None, None, None)
    chained = q.filter(c > 1).order_by(c.asc()).limit(5).offset(2)
    assert chained is q
    assert q.filters == ["valuation.c>1"] and q._order == ("valuation.c.asc()",)
    assert str(q) == str(q)  # converting reads the query only
    q.filter(c < 9)
    assert str(q) == ("query(valuation.code, valuation.c).filter(valuation.c>1, valuation.c<9)"
                      ".order_by(valuation.c.asc()).limit(5).offset(2)")
    assert StrQuery().filters is not StrQuery().filters


# Faults found only when the text is made; the query stays as it was.
REFUSED_TEXTS = [
    (lambda q: q.order_by(c), "sequence item 0: expected str instance, StrModelAttr found"),
    (lambda q: q.filter(c > 1, c), "sequence item 1: expected str instance, StrModelAttr found"),
    (lambda q: q.limit((1, 2)), "not all arguments converted during string formatting"),
    (lambda q: q.offset(()), "not enough arguments for format string"),
]


@pytest.mark.parametrize("spoil, message", REFUSED_TEXTS)
def test_refused_texts(spoil, message):
    q = spoil(StrQuery(code).limit(1))
    state = (q.fields, list(q.filters), q._order, q._limit, q._offset)
    with pytest.raises(TypeError) as err:
        str(q)
    assert str(err.value) == message
    assert (q.fields, q.filters, q._order, q._limit, q._offset) == state


CALL_ERRORS = [
    (lambda: StrQuery(code, a=1), "StrQuery.__init__() got an unexpected keyword argument 'a'"),
    (lambda: StrQuery(code).filter(cond="x"), "StrQuery.filter() got an unexpected keyword argument 'cond'"),
    (lambda: StrQuery(code).order_by(order="x"), "StrQuery.order_by() got an unexpected keyword argument 'order'"),
    (lambda: StrQuery(code).limit(), "StrQuery.limit() missing 1 required positional argument: 'limit'"),
    (lambda: StrQuery(code).offset(1, 2), "StrQuery.offset() takes 2 positional arguments but 3 were given"),
    (lambda: c.__eq__(), "StrModelAttr.__eq__() missing 1 required positional argument: 'obj'"),
    (lambda: c.in_(1, 2), "StrModelAttr.in_() takes 2 positional arguments but 3 were given"),
    (lambda: c.desc(1), "StrModelAttr.desc() takes 1 positional argument but 2 were given"),
    (lambda: StrModelAttr("valuation"), "StrModelAttr.__init__() missing 1 required positional argument: 'key'"),
    (lambda: StrModel(), "StrModel.__init__() missing 1 required positional argument: 'name'"),
]


@pytest.mark.parametrize("call, message", CALL_ERRORS)
def test_call_errors(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message


def test_table_without_name_fails_plainly():
    table = StrModel.__new__(StrModel)
    with pytest.raises(AttributeError, match="name"):
        table.pe
    table.name = "income"
    assert str(table.pe) == "income.pe"
