// table_builder: query text over the named fundamental-data tables. Columns
// turn operators into condition texts; a query collects fields, conditions,
// order, limit and offset and is written out by str(). Nothing is run here.
#include "common/pyhelp.hpp"
#include "common/attrs.hpp"
#include "common/native_method.hpp"
#include "common/signature.hpp"

#include <string>

namespace {

using quillon::get_attr;
using quillon::steal;

// Turns Python attribute access and comparisons into query text. Reading an unknown attribute of a
// table object yields a column object, and an operator on that column returns a plain string, with
// its operand written by encode. A query object stores such strings next to its fields, order,
// limit and offset; its building methods change the query in place and return it, so calls can be
// chained. Text is assembled when str() is called, which is also when a piece of the wrong type is
// noticed.
quillon::ModuleScope scope;

const char *const kTables[] = {
    "bonus",       "valuation",      "balance",   "cashflow",   "income",      "profit_report", "profit_forecast",
    "operating",   "debtrepay",      "profit",    "growth",     "cashflow_sq", "income_sq",     "profit_sq",
    "growth_sq",   "asharevalue",    "ashareoperate", "asharedebt", "ashareprofit",
};

// format(o, ''), the way str.format writes each "{}".
py::str formatted(py::handle o) {
    static PyObject *empty = quillon::intern("");
    return py::reinterpret_steal<py::str>(steal(PyObject_Format(o.ptr(), empty)).release());
}

// The pieces must already be strings: PyUnicode_Join raises TypeError for anything else. Callers
// therefore pass values through formatted first.
py::str concat(std::initializer_list<py::handle> pieces) {
    py::list parts;
    for (py::handle p : pieces) parts.append(p);
    return py::reinterpret_steal<py::str>(steal(PyUnicode_Join(py::str("").ptr(), parts.ptr())).release());
}

py::str joined(const char *sep, py::handle items) {
    return py::reinterpret_steal<py::str>(steal(PyUnicode_Join(py::str(sep).ptr(), items.ptr())).release());
}

// ---------------------------------------------------------------- operand literals

bool is_instance(py::handle o, const char *abc_name) {
    // An isinstance test against an abstract class can run Python code and fail; such a failure is
    // raised, not taken for a plain no.
    py::object abc = scope[quillon::interned(abc_name)];
    int r = PyObject_IsInstance(o.ptr(), abc.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Text gets its quotes at the top level only. Inside a list it stays bare, because formatting the
// list quotes its elements: ["a"] comes out as ['a'], while quoting here as well would give
// ["'a'"].
py::object text_literal(py::handle text, bool top) {
    if (top) return steal(PyObject_Repr(text.ptr()));
    return py::reinterpret_borrow<py::object>(text);
}

// Guards against an operand that contains itself (an iterable yielding
// itself): RecursionError, as the interpreter gives, not a stack overflow.
struct RecursionGuard {
    RecursionGuard() {
        if (Py_EnterRecursiveCall(" while writing a query operand")) throw py::error_already_set();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
};

// Reduces an operand to something whose format() is the literal. Strings are tested first because
// they are iterable too and would otherwise be split into characters. Numbers, booleans and None
// pass unchanged, any other iterable becomes a list, so (1, "a") is written [1, 'a'] and a dict
// gives its keys, and whatever remains is written as its str(), quoted at the top level. A column
// used as an operand takes that last path and appears as quoted text.
py::object encode(py::handle o, bool top) {
    PyObject *p = o.ptr();
    if (PyUnicode_Check(p)) return text_literal(o, top);
    // The exact type checks come first so that common operands skip the slower test against
    // Number.
    if (p == Py_None || PyBool_Check(p) || PyLong_CheckExact(p) || PyFloat_CheckExact(p) ||
        is_instance(o, "Number"))
        return py::reinterpret_borrow<py::object>(o);
    if (PyList_CheckExact(p) || PyTuple_CheckExact(p) || is_instance(o, "Iterable")) {
        RecursionGuard guard;
        py::list out;
        py::object it = steal(PyObject_GetIter(p));
        while (PyObject *item = PyIter_Next(it.ptr())) {
            py::object element = py::reinterpret_steal<py::object>(item);
            out.append(encode(element, false));
        }
        // PyIter_Next returns null both at the end and on an error, so the error flag has to be
        // checked before the list counts as complete.
        if (PyErr_Occurred()) throw py::error_already_set();
        return std::move(out);
    }
    return text_literal(steal(PyObject_Str(p)), top);
}

// ---------------------------------------------------------------- StrModelAttr

// One column operator: "{}.{}" + open + literal + close; asc and desc take no operand.
struct Operator {
    const char *open;
    const char *close;
    bool operand = true;
};

// Shared body of all the operators; data points to the Operator that tells them apart. With column
// valuation.pe, the entry {"<", ""} and operand 10 give valuation.pe<10, and {".in_(", ")"} with
// [1, 2] gives valuation.pe.in_([1, 2]).
py::object condition(const void *data, py::handle self, const py::handle *args) {
    const auto *op = static_cast<const Operator *>(data);
    py::str name = formatted(get_attr(self, "name")), key = formatted(get_attr(self, "key"));
    py::str open(op->open), close(op->close), dot(".");
    // The asc and desc methods declare no parameter, so args[0] must not be read for them.
    if (!op->operand) return concat({name, dot, key, open, close});
    return concat({name, dot, key, open, formatted(encode(args[0], true)), close});
}

// Matched by position with kOperatorNames, and the loop in build_column_class runs over the size
// of this array: a new operator needs an entry at the same index in both. The methods are given
// pointers to these entries, so the array must live as long as the class.
const Operator kOperators[] = {
    {"==", ""},     {"!=", ""},         {"<", ""},          {">", ""},          {"<=", ""},
    {">=", ""},     {".in_(", ")"},     {".is_(", ")"},     {".any_(", ")"},    {".all_(", ")"},
    {".label(", ")"},
};
const char *const kOperatorNames[] = {"__eq__", "__ne__", "__lt__", "__gt__", "__le__", "__ge__",
                                      "in_",    "is_",    "any_",   "all_",   "label"};
const Operator kAsc{".asc()", "", false}, kDesc{".desc()", "", false};

py::object attr_init(const void *, py::handle self, const py::handle *args) {
    quillon::set_attr(self, "name", args[0]);
    quillon::set_attr(self, "key", args[1]);
    return py::none();
}

py::object attr_str(const void *, py::handle self, const py::handle *) {
    return concat({formatted(get_attr(self, "name")), py::str("."), formatted(get_attr(self, "key"))});
}

void build_column_class(const py::module_ &m) {
    const py::module_ &mod = m;
    quillon::PyClass cls(m, "StrModelAttr", py::make_tuple(quillon::builtin("object")));
    cls.attr("__init__", quillon::native_method(mod, "StrModelAttr.__init__", nullptr, {"name", "key"}, attr_init));
    cls.attr("__str__", quillon::native_method(mod, "StrModelAttr.__str__", nullptr, {}, attr_str));
    for (std::size_t i = 0; i < std::size(kOperators); ++i) {
        std::string qualname = std::string("StrModelAttr.") + kOperatorNames[i];
        cls.attr(kOperatorNames[i], quillon::native_method(mod, qualname.c_str(), nullptr, {"obj"},
                                                           condition, &kOperators[i]));
    }
    cls.attr("asc", quillon::native_method(mod, "StrModelAttr.asc", nullptr, {}, condition, &kAsc));
    cls.attr("desc", quillon::native_method(mod, "StrModelAttr.desc", nullptr, {}, condition, &kDesc));
    // The top argument defaults to 1, so a direct call quotes text just as an operator does.
    cls.def("_encode", quillon::with_signature<3>(
                           {"StrModelAttr._encode", {"self", "o", "top"}, {py::int_(1)}},
                           [](py::object, py::object o, py::object top) { return encode(o, quillon::truthy(top)); }));
    // Defining __eq__ without __hash__ leaves the class unhashable, as intended.
    cls.finish();
}

// ---------------------------------------------------------------- StrModel

py::object model_init(const void *, py::handle self, const py::handle *args) {
    quillon::set_attr(self, "name", args[0]);
    return py::none();
}

// The table's name by the ordinary look-up only: a table without one raises
// AttributeError here instead of recursing through __getattr__.
py::object own_name(py::handle self) {
    return steal(PyObject_GenericGetAttr(self.ptr(), quillon::interned("name")));
}

// Python calls this only after the ordinary look-up has failed. Any other key is accepted without
// a check, so a misspelt column still gives a condition, and "name" cannot be reached as a column
// because the table's own name is found first.
py::object model_getattr(const void *, py::handle self, const py::handle *args) {
    return scope["StrModelAttr"](own_name(self), args[0]);
}

py::object model_str(const void *, py::handle self, const py::handle *) { return get_attr(self, "name"); }

void build_table_class(const py::module_ &m) {
    quillon::PyClass cls(m, "StrModel", py::make_tuple(quillon::builtin("object")));
    cls.attr("__init__", quillon::native_method(m, "StrModel.__init__", nullptr, {"name"}, model_init));
    cls.attr("__str__", quillon::native_method(m, "StrModel.__str__", nullptr, {}, model_str));
    cls.attr("__getattr__", quillon::native_method(m, "StrModel.__getattr__", nullptr, {"key"}, model_getattr));
    cls.finish();
}

// ---------------------------------------------------------------- StrQuery

// `def f(self, *items)`: self and the items, keywords refused as Python does.
std::pair<py::object, py::tuple> self_and_items(const char *qualname, const py::args &args,
                                                const py::kwargs &kwargs) {
    // The kwargs may be null or empty when no keyword was given; otherwise the first one is named
    // in the error.
    if (kwargs && PyDict_GET_SIZE(kwargs.ptr()) > 0) {
        py::handle key = py::reinterpret_borrow<py::dict>(kwargs).begin()->first;
        quillon::raise(PyExc_TypeError,
                       py::str("{}() got an unexpected keyword argument '{}'").format(qualname, key));
    }
    if (args.empty())
        quillon::raise(PyExc_TypeError,
                       std::string(qualname) + "() missing 1 required positional argument: 'self'");
    // The slice is a new tuple without self, and an empty one when no items were passed.
    return {args[0], py::reinterpret_steal<py::tuple>(steal(PyTuple_GetSlice(args.ptr(), 1, args.size())).release())};
}

void query_init(py::args args, py::kwargs kwargs) {
    auto [self, fields] = self_and_items("StrQuery.__init__", args, kwargs);
    quillon::set_attr(self, "fields", fields);
    // A list, unlike the tuple of fields, because each filter call extends it.
    quillon::set_attr(self, "filters", py::list());
    quillon::set_attr(self, "_order", py::none());
    quillon::set_attr(self, "_limit", py::none());
    quillon::set_attr(self, "_offset", py::none());
}

py::object query_filter(py::args args, py::kwargs kwargs) {
    auto [self, conditions] = self_and_items("StrQuery.filter", args, kwargs);
    // Conditions of repeated calls add up, whereas order_by, limit and offset replace the earlier
    // value.
    get_attr(self, "filters").attr("extend")(conditions);
    return self;
}

py::object query_order_by(py::args args, py::kwargs kwargs) {
    auto [self, order] = self_and_items("StrQuery.order_by", args, kwargs);
    // Calling order_by without items stores an empty tuple, which is not None, so query_str then
    // writes ".order_by()".
    quillon::set_attr(self, "_order", order);
    return self;
}

py::object query_limit(const void *, py::handle self, const py::handle *args) {
    quillon::set_attr(self, "_limit", args[0]);
    return py::reinterpret_borrow<py::object>(self);
}

py::object query_offset(const void *, py::handle self, const py::handle *args) {
    quillon::set_attr(self, "_offset", args[0]);
    return py::reinterpret_borrow<py::object>(self);
}

// "<template>" % value, where a tuple value supplies the arguments itself.
py::object printf_piece(py::handle value, const char *templ) {
    // Only None drops the piece: a limit of 0 still gives ".limit(0)". The tuple (5,) gives
    // ".limit(5)", and a tuple of two raises TypeError because the template has one slot.
    if (value.is_none()) return py::str("");
    return steal(PyUnicode_Format(py::str(templ).ptr(), value.ptr()));
}

// Every piece is built before the text is put together, and nothing on the
// query changes, so a failing piece leaves the query as it was.
py::object query_str(const void *, py::handle self, const py::handle *) {
    py::list fields;
    // Fields may be tables or columns, so each goes through str(). Filters and order items are
    // joined as they are and must already be strings: a bare column passed to order_by raises
    // TypeError here, while the result of its desc() works.
    for (py::handle f : py::reinterpret_borrow<py::object>(get_attr(self, "fields")))
        fields.append(steal(PyObject_Str(f.ptr())));
    py::str head = concat({py::str("query("), joined(", ", fields), py::str(")")});
    // Written even without conditions, as ".filter()".
    py::str filters = concat({py::str(".filter("), joined(", ", get_attr(self, "filters")), py::str(")")});
    py::object order = get_attr(self, "_order");
    py::object order_piece = order.is_none() ? py::object(py::str(""))
                                             : printf_piece(py::make_tuple(joined(",", order)), ".order_by(%s)");
    py::object limit_piece = printf_piece(get_attr(self, "_limit"), ".limit(%s)");
    py::object offset_piece = printf_piece(get_attr(self, "_offset"), ".offset(%s)");
    // A full text reads
    // query(valuation.pe).filter(valuation.pe>0).order_by(valuation.pe.desc()).limit(5).offset(10).
    return concat({head, filters, order_piece, limit_piece, offset_piece});
}

void build_query_class(const py::module_ &m) {
    quillon::PyClass cls(m, "StrQuery", py::make_tuple(quillon::builtin("object")));
    cls.def_init(&query_init);
    cls.def("filter", &query_filter);
    cls.def("order_by", &query_order_by);
    quillon::note_signature("StrQuery.__init__", "self, /, *fields");
    quillon::note_signature("StrQuery.filter", "self, /, *conditions");
    quillon::note_signature("StrQuery.order_by", "self, /, *order");
    cls.attr("limit", quillon::native_method(m, "StrQuery.limit", nullptr, {"limit"}, query_limit));
    cls.attr("offset", quillon::native_method(m, "StrQuery.offset", nullptr, {"limit"}, query_offset));
    cls.attr("__str__", quillon::native_method(m, "StrQuery.__str__", nullptr, {}, query_str));
    cls.finish();
}

}  // namespace

QUILLON_MODULE(table_builder, m) {
    scope.bind(m);
    // Number and Iterable must be in the scope before an operand is encoded, as is_instance looks
    // them up by name.
    scope.import_names("numbers", {"Number"});
    scope.import_names("collections.abc", {"Iterable"});
    build_column_class(m);
    build_table_class(m);
    build_query_class(m);

    py::object table = m.attr("StrModel");
    py::list all;
    for (const char *name : kTables) {
        // Every table is a ready-made instance under its own name in the module, so a name added
        // to kTables must not clash with one the module already uses.
        m.attr(name) = table(name);
        all.append(name);
    }
    // A star import therefore brings in the tables but neither StrQuery nor the two classes behind
    // the tables.
    m.attr("__all__") = all;
}
