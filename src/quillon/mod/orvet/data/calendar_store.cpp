// calendar_store: the trading days of one market family, read from their
// column store, or fetched once from the platform service and saved there.
#include "common/pyhelp.hpp"
#include "common/attrs.hpp"
#include "common/context.hpp"

namespace {

quillon::ModuleScope scope;

py::object os_path() { return scope["os"].attr("path"); }

// The column store refuses object arrays: such an answer is kept as text,
// which is all the calendar needs of it.
py::object storable(py::object answer) {
    py::object dtype = py::getattr(answer, "dtype", py::none());
    if (dtype.is_none() || !py::str(dtype.attr("kind")).equal(py::str("O"))) return answer;
    py::list text;
    for (py::handle day : answer) text.append(py::str(day));
    return std::move(text);
}

// The store is written beside its target and renamed into place under the
// store's exclusive lock, so that no reader ever finds half a calendar and a
// failed fetch or write leaves nothing behind. A calendar that another
// process saved meanwhile wins.
py::object fetch_and_save(py::object self, py::object f, py::object table) {
    py::object answer = scope["ov_api"].attr("trading_dates")("mod"_a = table);
    answer = storable(answer);

    py::object os = scope["os"];
    py::object target = os.attr("fspath")(f);
    py::object folder = os_path().attr("dirname")(target);
    if (!quillon::truthy(folder)) folder = py::str(".");
    os.attr("makedirs")(folder, "exist_ok"_a = true);
    py::object prefix = py::str(".") + os_path().attr("basename")(target) + py::str(".");
    py::object work = scope["tempfile"].attr("mkdtemp")("prefix"_a = prefix, "dir"_a = folder);
    py::object staged = os_path().attr("join")(work, "store");
    py::object rmtree = scope["shutil"].attr("rmtree");
    try {
        scope["bcolz"].attr("carray")(answer, "rootdir"_a = staged).attr("flush")();
        py::object guard = scope["filelock"].attr("FileLock")(target + py::str(".lock"), "share"_a = false);
        quillon::with_context(guard, [&] {
            if (!quillon::truthy(os_path().attr("exists")(target))) os.attr("rename")(staged, target);
            return py::none();
        });
    } catch (...) {
        rmtree(work, "ignore_errors"_a = true);
        throw;
    }
    rmtree(work, "ignore_errors"_a = true);
    return scope["bcolz"].attr("open")(target, "mode"_a = "r");
}

bool is_ns_datetimes(py::handle days) {
    if (!py::isinstance(days, scope["bcolz"].attr("carray"))) return false;
    return py::str(days.attr("dtype")).equal(py::str("datetime64[ns]")) && py::len(days) > 0;
}

py::object trading_index(py::object days) {
    py::object pd = scope["pd"];
    // A store of nanosecond datetimes converts as a whole, to the same index
    // that parsing each day's text gives.
    if (is_ns_datetimes(days)) return pd.attr("Index")(days[py::slice(py::none(), py::none(), py::none())]);
    py::object timestamp = pd.attr("Timestamp");
    py::list parsed;
    for (py::handle day : days) parsed.append(timestamp(py::str(day)));
    return pd.attr("Index")(parsed);
}

void init(py::object self, py::object f, py::object table, py::object process_fn) {
    py::object days;
    bool missing = false;
    try {
        days = scope["bcolz"].attr("open")(f, "mode"_a = "r");
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_FileNotFoundError)) throw;
        missing = true;
    }
    if (missing)
        days = quillon::truthy(process_fn) ? process_fn(f, table) : self.attr("_process_fn")(f, table);
    quillon::set_attr(self, "_dates", trading_index(days));
}

py::object get_trading_calendar(py::object self) { return quillon::get_attr(self, "_dates"); }

}  // namespace

QUILLON_MODULE(calendar_store, m) {
    scope.bind(m);
    scope.import_module("bcolz", "bcolz");
    scope.import_module("pandas", "pd");
    scope.import_names("quillon.mod.orvet.utils.ovrpc", {"ov_api"});
    // Saving a fetched calendar safely.
    scope.import_module("os", "os");
    scope.import_module("shutil", "shutil");
    scope.import_module("tempfile", "tempfile");
    scope.import_module("quillon.mod.orvet.utils.filelock", "filelock");

    quillon::PyClass cls(m, "CalendarStore", py::make_tuple(quillon::builtin("object")),
                         "合约交易日获取方式，缓存方式为bcolz");
    cls.def_init(&init, "f"_a, "table"_a, "process_fn"_a = py::none());
    cls.def("_process_fn", &fetch_and_save, "f"_a, "table"_a);
    cls.def("get_trading_calendar", &get_trading_calendar);
    cls.finish();
}
