// DateTime: a datetime.datetime that also carries the name of its bar.
#include "common/pyhelp.hpp"

namespace {

using quillon::builtin;

}  // namespace

// The bar name takes one path: __new__ stores it on the object, while replace and make_dt hand it
// on as a keyword when they call the class again.
QUILLON_MODULE(custom_bar, m) {
    py::module_ datetime_mod = py::module_::import("datetime");
    m.attr("datetime") = datetime_mod;
    py::object base = datetime_mod.attr("datetime");

    quillon::PyClass cls(m, "DateTime", py::make_tuple(base));

    // __new__ gets the class as an explicit first argument; staticmethod keeps attribute lookup
    // from binding another one in front of it.
    cls.attr("__new__", builtin("staticmethod")(py::cpp_function(
                            [base](py::object klass, py::args args, py::kwargs kwargs) {
                                // Taken out before the base call, since datetime's own constructor
                                // rejects unknown keywords. Without the keyword the name is None.
                                py::object bar_name = kwargs.attr("pop")("bar_name", py::none());
                                // Passing klass rather than base makes subclasses produce their
                                // own type. A plain datetime would also refuse the attribute set
                                // next.
                                py::object obj = base.attr("__new__")(klass, *args, **kwargs);
                                obj.attr("bar_name") = bar_name;
                                return obj;
                            },
                            py::name("__new__"))));

    cls.def(
        "replace",
        [](py::object self, py::object year, py::object month, py::object day, py::object hour,
           py::object minute, py::object second, py::object microsecond, py::object tzinfo) {
            // Only None means "keep the current value", so replace(hour=0) does set midnight.
            auto own = [&self](py::object v, const char *field) {
                return v.is_none() ? self.attr(field) : v;
            };
            // None is a real choice for tzinfo, as it makes the result naive, so True marks "not
            // given". The test is by identity: no other truthy object counts as the marker.
            py::object tz = tzinfo.is(py::handle(Py_True)) ? self.attr("tzinfo") : tzinfo;
            // Calling the type of self keeps a subclass a subclass, and the bar name is carried
            // over unchanged.
            return py::type::of(self)(own(year, "year"), own(month, "month"), own(day, "day"),
                                      own(hour, "hour"), own(minute, "minute"),
                                      own(second, "second"), own(microsecond, "microsecond"), tz,
                                      "bar_name"_a = self.attr("bar_name"));
        },
        "year"_a = py::none(), "month"_a = py::none(), "day"_a = py::none(), "hour"_a = py::none(),
        "minute"_a = py::none(), "second"_a = py::none(), "microsecond"_a = py::none(),
        "tzinfo"_a = py::bool_(true), "Return a new datetime with new values for the specified fields.");

    cls.def_classmethod(
        "make_dt",
        [](py::object klass, py::object dt, py::object delta, py::object bar_name) {
            py::object to_int = builtin("int");
            py::object hour, minute, second;
            // delta replaces the time of day and is not added to it: dt at 09:30:00 with
            // "15:00:00" gives 15:00:00 on the same date. None or an empty string keeps the time
            // of dt.
            if (quillon::truthy(delta)) {
                py::list parts = delta.attr("split")(":");
                // Exactly three parts are required; "15:00" splits into two and raises.
                if (parts.size() != 3) quillon::raise_unpack_count(3, parts.size());
                hour = parts[0], minute = parts[1], second = parts[2];
            } else {
                hour = dt.attr("hour"), minute = dt.attr("minute"), second = dt.attr("second");
            }
            // int() turns text such as "09" into 9 and leaves the integers of dt as they are.
            // Microseconds and tzinfo are not passed on, so the result is naive and falls on a
            // whole second.
            return klass("year"_a = dt.attr("year"), "month"_a = dt.attr("month"),
                         "day"_a = dt.attr("day"), "hour"_a = to_int(hour),
                         "minute"_a = to_int(minute), "second"_a = to_int(second),
                         "bar_name"_a = bar_name);
        },
        "dt"_a, "delta"_a = py::none(), "bar_name"_a = py::none());

    cls.finish();
}
