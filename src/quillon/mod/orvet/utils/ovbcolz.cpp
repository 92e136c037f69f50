// ovbcolz: where the local data sets lie, their schema, and the locked
// create / append / open / delete / list of one symbol's column store.
#include "common/pyhelp.hpp"
#include "common/attrs.hpp"
#include "common/context.hpp"
#include "common/setup_lock.hpp"
#include "common/temp_names.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace {

// Keeps one bcolz store per symbol in a folder per data set and guards each store with a lock file
// beside it. The schema becomes name_config, from which an instance, cached by data-set name,
// takes its path, fields, index position and layout. Symbols pass through shm_path, which refuses
// names that would leave the folder, before a store is touched. Calls that write take the
// exclusive lock and first sweep away what processes that are gone left behind; attaching for
// reading shares the lock and sweeps nothing.
quillon::ModuleScope scope;

// These become __slots__ and are the attributes that init_instance sets, so the two have to change
// together.
const char *const kSlots[] = {"name", "path", "dtype", "index", "fields", "index_col", "single"};

// ---------------------------------------------------------------- schema

struct Column {
    const char *name;
    const char *type;
};

// One row of the schema. The two optional parts are left out of name_config when unset, and
// init_instance fills in the defaults when it finds them missing.
struct DataSet {
    const char *name;
    const char *index;  // null: "trade_date"
    std::vector<const char *> fields;
    std::vector<Column> record;  // empty: single layout
};

// Gives 53 names: 9 leading ones, 40 level columns and 4 totals. The levels are not in one run: 1
// to 5 of both sides come first and 6 to 10 follow, so b6_p is at position 29, not right after
// b5_v.
std::vector<const char *> tick_fields() {
    std::vector<const char *> f = {"trade_date", "prev_close", "open", "high", "low",
                                   "current",    "volume",     "amount", "cjcs"};
    static const char *const levels[] = {
        "b1_p",  "b1_v",  "b2_p",  "b2_v",  "b3_p",  "b3_v",  "b4_p",  "b4_v",  "b5_p",  "b5_v",
        "a1_p",  "a1_v",  "a2_p",  "a2_v",  "a3_p",  "a3_v",  "a4_p",  "a4_v",  "a5_p",  "a5_v",
        "b6_p",  "b6_v",  "b7_p",  "b7_v",  "b8_p",  "b8_v",  "b9_p",  "b9_v",  "b10_p", "b10_v",
        "a6_p",  "a6_v",  "a7_p",  "a7_v",  "a8_p",  "a8_v",  "a9_p",  "a9_v",  "a10_p", "a10_v"};
    f.insert(f.end(), std::begin(levels), std::end(levels));
    f.insert(f.end(), {"total_bid", "average_bid", "total_ask", "average_ask"});
    return f;
}

std::vector<Column> text_columns(const std::vector<const char *> &fields, const char *width) {
    std::vector<Column> cols;
    for (const char *f : fields) cols.push_back({f, width});
    // The first field is the index and is stored as a number, unlike the text columns after it.
    // The list must not be empty, as front() needs an element.
    cols.front().type = "float";
    return cols;
}

// Adding a data set means adding a row here. Its index, or trade_date when the index is null, must
// be among its fields, otherwise the position look-up in init_instance raises ValueError. Leaving
// the record empty selects the single layout, a carray; a record makes the store a ctable.
std::vector<DataSet> schema() {
    const std::vector<const char *> repo = {"trade_date", "open",       "high",   "low",      "close",
                                            "volume",     "quote_rate", "factor", "prev_close", "turnover"};
    const std::vector<const char *> forex = {"trade_date", "open", "high", "low", "close"};
    const std::vector<const char *> industry = {
        "date",          "industryid1",   "industryid2",    "industryid3",    "s_industryid1",  "s_industryid2",
        "s_industryid3", "c_industryid",  "c_industryid2",  "ci_industryid1", "ci_industryid2", "ci_industryid3",
        "gi_industryid1", "gi_industryid2", "gi_industryid3", "gi_industryid4"};
    return {
        {"daily", nullptr,
         {"trade_date", "open", "high", "low", "close", "volume", "is_paused", "high_limit", "low_limit",
          "quote_rate", "turnover_rate", "amp_rate", "factor", "avg_price", "prev_close", "turnover", "is_st"},
         {}},
        {"minute", nullptr,
         {"trade_date", "open", "high", "low", "close", "volume", "turnover", "turnover_rate", "factor",
          "is_paused"},
         {}},
        {"daily_fund", nullptr,
         {"trade_date", "open", "high", "low", "close", "volume", "is_paused", "high_limit", "low_limit",
          "quote_rate", "turnover_rate", "amp_rate", "factor", "avg_price", "prev_close", "turnover"},
         {}},
        {"daily_futures", nullptr,
         {"trade_date", "open", "high", "low", "close", "high_limit", "low_limit", "volume", "turnover",
          "change", "change1", "quote_rate", "open_interest", "avg_price", "settle", "prev_settle",
          "pos_change", "amp_rate", "prev_close", "main_contract", "buy_margin", "sell_margin", "flat_fee",
          "float_fee", "float_today", "d1_buy_margin", "d1_sell_margin", "d2_buy_margin", "d2_sell_margin",
          "d3_buy_margin", "d3_sell_margin"},
         {}},
        {"minute_futures", nullptr,
         {"trade_date", "open", "high", "low", "close", "volume", "turnover", "out_size", "in_size", "deal_cnt",
          "open_interest"},
         {}},
        {"daily_repo", nullptr, repo, {}},
        {"minute_repo", nullptr, repo, {}},
        {"daily_option", "date",
         {"date", "prev_settle", "open", "high", "low", "close", "settle", "prev_close", "change", "change1",
          "quote_rate", "volume", "turnover", "delta", "implied_volatility", "exercise_amount"},
         {}},
        {"minute_option", nullptr,
         {"trade_date", "prev_close", "open", "high", "low", "close", "avg_price", "quote_rate", "quote",
          "volume", "volume_num", "turnover"},
         {}},
        {"daily_metal", nullptr,
         {"trade_date", "open", "high", "low", "close", "weighted_avg_price", "volume", "turnover", "change",
          "change_rate"},
         {}},
        {"minute_metal", nullptr, {"trade_date", "open", "high", "low", "close", "volume", "turnover"}, {}},
        {"daily_forex", nullptr, forex, {}},
        {"minute_forex", nullptr, forex, {}},
        {"fund_net_value", "date",
         {"date", "unit_net_value", "acc_net_value", "pre_net_value", "fund_unit_income",
          "seven_day_annual_rate_return", "size"},
         {}},
        {"fund_ota_fee", "date",
         {"date", "fee_type_code", "fee_mode_code", "exchange_code", "fee_order", "value_downlimit",
          "value_uplimit", "holding_down_limit", "holding_up_limit", "fee_rate", "fee_per"},
         {}},
        {"fund_ota_quota", "date",
         {"date", "quota_obj", "quota_type", "sale_organ", "first_low_amount", "append_low_amount",
          "include_fee", "first_low_share", "is_latest", "append_low_share", "high_amount", "high_share",
          "exchange"},
         {}},
        {"fund_ota_status", "date", {"date", "trade_type", "status_type", "charge_mode", "money"}, {}},
        {"index_stocks", "date", {"date", "stock_symbols"}, {{"date", "float"}, {"stock_symbols", "<U70000"}}},
        {"symbol_industry", "date", industry, text_columns(industry, "<U21")},
        {"concept_stocks", "date", {"date", "stock_symbols"}, {{"date", "float"}, {"stock_symbols", "<U20000"}}},
        {"industry_stocks", "date", {"date", "stock_symbols"}, {{"date", "float"}, {"stock_symbols", "<U6000"}}},
        // The second column carries the field list's name, so readers that
        // address columns by field name find it.
        {"index_weight", "date", {"date", "symbol_weight"}, {{"date", "float"}, {"symbol_weight", "<U65000"}}},
        {"mtss", "date",
         {"date", "fin_value", "fin_buy_value", "fin_refund_value", "sec_value", "sec_sell_value",
          "sec_refund_value", "fin_sec_value", "fin_margin", "cost"},
         {}},
        {"money_flow", "date",
         {"date", "act_buy_xl", "pas_buy_xl", "act_buy_l", "pas_buy_l", "act_buy_m", "pas_buy_m", "act_sell_xl",
          "pas_sell_xl", "act_sell_l", "pas_sell_l", "act_sell_m", "pas_sell_m", "buy_l", "sell_l", "dde_l",
          "net_flow_rate", "l_net_value"},
         {}},
        {"tick", nullptr, tick_fields(), {}},
    };
}

// Turns the schema into the Python dict that the class carries. An absent "index" or "dtype" key
// has a meaning of its own, so neither is written as None.
py::dict name_config() {
    py::dict config;
    for (const DataSet &ds : schema()) {
        py::dict entry;
        py::list fields;
        for (const char *f : ds.fields) fields.append(f);
        entry["fields"] = fields;
        if (ds.index) entry["index"] = ds.index;
        if (!ds.record.empty()) {
            py::list record;
            for (const Column &c : ds.record) record.append(py::make_tuple(c.name, c.type));
            entry["dtype"] = record;
        }
        config[ds.name] = entry;
    }
    return config;
}

// ---------------------------------------------------------------- leftovers

namespace fs = std::filesystem;

// Only the files of a writer that no longer runs are removed: a store object
// kept by a caller writes outside the store's lock.
bool writer_gone(long pid) { return pid > 0 && pid != long(::getpid()) && ::kill(pid_t(pid), 0) != 0 && errno == ESRCH; }

// A store folder being built or set aside beside `symbol`'s store.
bool temp_of(const std::string &name, const std::string &symbol, long &pid) {
    // The part before the temporary suffix must be exactly a dot and the symbol. For symbol "ab"
    // the prefix length has to be 3, so leftovers of a store named "abc" are not taken for those
    // of "ab".
    size_t prefix;
    return quillon::temp_names::parse(name, prefix, pid) && prefix == symbol.size() + 1 && name[0] == '.' &&
           name.compare(1, symbol.size(), symbol) == 0;
}

// A name that list() never reports and no symbol may take.
bool hidden_name(py::handle text) {
    // The argument must be a str; callers check this first, since the cast itself does not.
    py::str s = py::reinterpret_borrow<py::str>(text);
    if (PyUnicode_GET_LENGTH(s.ptr()) < 2 || PyUnicode_READ_CHAR(s.ptr(), 0) != '.') return false;
    // File names that are not valid UTF-8 reach Python with lone surrogates, which a strict encode
    // would refuse with an exception.
    std::string name = py::bytes(s.attr("encode")("utf-8", "surrogatepass"));
    size_t prefix;
    long pid;
    // A prefix above 1 means that at least one character stands between the dot and the temporary
    // suffix.
    return quillon::temp_names::parse(name, prefix, pid) && prefix > 1;
}

std::string fs_bytes(py::handle path) { return py::bytes(scope["os"].attr("fsencode")(path)); }

// Temporary files a killed writer left inside a store (its meta, data and
// column folders); symbolic links are not followed below the store.
void sweep_store(const fs::path &dir, int depth) {
    // Sweeping is best effort: an error ends the listing or skips the entry, and the caller's
    // write goes on regardless.
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        fs::file_status st = it->symlink_status(e2);
        if (e2) continue;
        if (fs::is_directory(st)) {
            // The depth counts the folder levels still to enter. Started at 2 on store s, it
            // checks files in s, s/a and s/a/b, but does not enter s/a/b/c.
            if (depth > 0) sweep_store(it->path(), depth - 1);
            continue;
        }
        size_t prefix;
        long pid;
        // A file goes only if it is a regular file, has a temporary name and names a process that
        // no longer exists. Dropping the last test would delete files that a live writer is still
        // using.
        if (fs::is_regular_file(st) && quillon::temp_names::parse(it->path().filename().string(), prefix, pid) && writer_gone(pid))
            fs::remove(it->path(), e2);
    }
}

// Store folders a killed writer of this store left half built, or set aside
// half removed, beside it.
void sweep_aside(std::string store) {
    while (store.size() > 1 && store.back() == '/') store.pop_back();
    // The trailing slashes had to go first: filename() of "d/x/" is empty, while that of "d/x" is
    // x.
    fs::path p(store);
    std::string symbol = p.filename().string();
    std::error_code ec;
    // A bare relative name has no parent part, and its siblings then lie in the current folder.
    for (fs::directory_iterator it(p.parent_path().empty() ? fs::path(".") : p.parent_path(), ec), end;
         !ec && it != end; it.increment(ec)) {
        long pid;
        std::error_code e2;
        if (temp_of(it->path().filename().string(), symbol, pid) && writer_gone(pid)) fs::remove_all(it->path(), e2);
    }
}

// Run by every writer under the store's exclusive lock. Listing the data-set
// folder is left to the writers that make or remove a store folder, and to
// appends that find none: an append to a store leaves nothing beside it.
void sweep(const std::string &store, bool aside) {
    struct stat st;
    // Uses lstat, so a symbolic link counts as present even when its target is missing.
    bool present = ::lstat(store.c_str(), &st) == 0;
    if (present) sweep_store(store, 2);
    if (aside || !present) sweep_aside(store);
}

// ---------------------------------------------------------------- locks

py::object os_path() { return scope["os"].attr("path"); }

py::object lock(py::object rootdir, py::object share) {
    // The lock lies beside the store, not in it: d/x is guarded by d/x.lock. It can thus be taken
    // before the store exists, and it survives when the store folder is removed or replaced.
    py::object lock_file = scope["os"].attr("fspath")(rootdir) + py::str(".lock");
    return scope["filelock"].attr("FileLock")(lock_file, "share"_a = share);
}

// Only the exact text "r" counts as reading; any other mode, even a value that is not text, takes
// the exclusive lock.
bool is_read_mode(py::handle mode) { return PyUnicode_Check(mode.ptr()) && py::str(mode).equal(py::str("r")); }

// Readers share the lock while the store opens; any writing mode excludes
// them and other writers.
py::object attach(py::object rootdir, py::object mode, py::kwargs kwargs) {
    bool reading = is_read_mode(mode);
    py::object guard = scope["lock"](rootdir, py::bool_(reading));
    return quillon::with_context(guard, [&] {
        // A sweep deletes files, so it runs under the exclusive lock only; several readers may
        // hold the shared one at once.
        if (!reading) sweep(fs_bytes(scope["os"].attr("fspath")(rootdir)), true);
        return scope["bcolz"].attr("open")(rootdir, mode, **kwargs);
    });
}

// ---------------------------------------------------------------- OvBcolz

[[noreturn]] void not_supported(py::handle name) {
    py::object text = py::str("name (%s) is not support.").attr("__mod__")(py::make_tuple(name));
    // The exception is built as an object first because its cause has to be set before it is
    // raised.
    py::object exc = quillon::builtin("KeyError")(text);
    // `raise ... from None`
    exc.attr("__cause__") = py::none();
    exc.attr("__suppress_context__") = py::bool_(true);
    PyErr_SetObject(PyExc_KeyError, exc.ptr());
    throw py::error_already_set();
}

// Fills a bare instance from its name_config entry and returns it, since new_instance stores what
// _init returns. A KeyError raised in the block becomes the "not support" error, while other
// errors pass through unchanged.
py::object init_instance(py::object self, py::object name) {
    py::object cls = py::type::of(self);
    try {
        py::object entry = cls.attr("name_config")[name];
        quillon::set_attr(self, "name", name);
        // CACHE_PATH is read when a name is first used. Instances are cached, so changing it later
        // does not move those that already exist.
        quillon::set_attr(self, "path", os_path().attr("join")(cls.attr("CACHE_PATH"), name));
        py::object fields = entry["fields"];
        quillon::set_attr(self, "fields", fields);
        py::object index = entry.contains("index") ? py::object(entry["index"]) : py::object(py::str("trade_date"));
        quillon::set_attr(self, "index", index);
        // The position of the index within fields. The schema above lists the index first in each
        // data set, which makes this 0 throughout.
        quillon::set_attr(self, "index_col", fields.attr("index")(index));
        py::object record = entry.contains("dtype") ? py::object(entry["dtype"]) : py::object(py::none());
        // Without a record this is dtype(None), which numpy takes as float64; a list of name and
        // type pairs gives a structured dtype.
        quillon::set_attr(self, "dtype", scope["np"].attr("dtype")(record));
        // The record is a list exactly when the schema gave columns, so its absence marks the
        // single layout that create turns into a carray.
        quillon::set_attr(self, "single", py::bool_(!PyList_Check(record.ptr())));
    } catch (py::error_already_set &e) {
        if (e.matches(PyExc_KeyError)) not_supported(name);
        throw;
    }
    return self;
}

quillon::SetupLock first_setup;

// Returns one shared instance per data-set name. The first look-up avoids the lock in the common
// case; the second, under the lock, finds an instance another thread made in the meantime.
py::object new_instance(py::object cls, py::object name) {
    py::object table = cls.attr("_instance");
    if (table.contains(name)) return table[name];
    auto held = first_setup.hold();
    table = cls.attr("_instance");
    if (table.contains(name)) return table[name];
    py::object bare = quillon::builtin("object").attr("__new__")(cls);
    py::object made = bare.attr("_init")(name);
    // Stored only after _init has succeeded, so an unknown name or a failed set-up leaves nothing
    // half filled in the cache and the next call tries again.
    table[name] = made;
    return made;
}

// A symbol names one entry of the data-set folder: nothing that a path join
// could turn into another folder, or into the folder itself, and not the name
// of another store's lock file or of a store being built.
[[noreturn]] void bad_symbol(py::handle symbol) {
    quillon::raise(PyExc_ValueError, py::str("invalid symbol for a store: {!r}").format(symbol));
}

// Returns the symbol as text or raises. Path objects are accepted through fspath, while bytes give
// TypeError. A plain "600000" passes; "", "..", "a/b" and "a.lock" raise ValueError.
py::object checked_symbol(py::object symbol) {
    py::object os = scope["os"];
    py::object text = os.attr("fspath")(symbol);
    if (!PyUnicode_Check(text.ptr()))
        quillon::raise(PyExc_TypeError,
                       py::str("symbol must be text, not {}").format(py::type::of(text).attr("__name__")));
    py::str s = py::reinterpret_borrow<py::str>(text);
    // The ".lock" ending is refused because the store of "a.lock" would lie on the path of the
    // lock file of "a". Names for which hidden_name holds are refused because list would leave
    // such a store out and a sweep could take it for a leftover.
    if (py::len(s) == 0 || s.equal(py::str(".")) || s.equal(py::str("..")) || s.contains(py::str("\0", 1)) ||
        s.contains(py::str("/")) || s.contains(os.attr("sep")) ||
        (!os.attr("altsep").is_none() && s.contains(os.attr("altsep"))) ||
        quillon::truthy(os_path().attr("isabs")(s)) || quillon::truthy(s.attr("endswith")(".lock")) ||
        hidden_name(s))
        bad_symbol(s);
    return std::move(s);
}

py::object shm_path(py::object self, py::object symbol) {
    py::object s = checked_symbol(symbol);
    py::object path = quillon::get_attr(self, "path");
    py::object f = os_path().attr("join")(path, s);
    py::object norm = os_path().attr("normpath");
    // A second check, on the joined result: the parent of the store must be the data-set folder
    // itself. Both sides are normalised, since the configured path may hold doubled slashes or dot
    // parts that would make equal folders compare as different.
    if (!norm(os_path().attr("dirname")(f)).equal(norm(path))) bad_symbol(s);
    return f;
}

// Calls shm_path through the Python object, so an override in a subclass also applies to attach,
// create, append and delete.
py::object store_path(py::handle self, py::object symbol) {
    return quillon::call_method(self, QUILLON_NAME("shm_path"), symbol);
}

py::object attach_method(py::object self, py::object symbol, py::object mode) {
    // The module-level attach takes the lock itself, so none is taken here.
    return scope["attach"](store_path(self, symbol), mode);
}

py::object create(py::object self, py::object symbol, py::object data) {
    py::object f = store_path(self, symbol);
    bool single = quillon::truthy(quillon::get_attr(self, "single"));
    return quillon::with_context(scope["lock"](f), [&] {
        // The sweep has to come after the lock is held and before bcolz writes, so that no other
        // locked writer is at work in the store while leftovers are removed.
        sweep(fs_bytes(f), true);
        return scope["bcolz"].attr(single ? "carray" : "ctable")(data, "rootdir"_a = f);
    });
}

// Opening, appending and flushing happen under one exclusive lock, so a reader that attaches
// through this module waits until the whole append is done.
py::object append(py::object self, py::object symbol, py::object data) {
    py::object f = store_path(self, symbol);
    return quillon::with_context(scope["lock"](f), [&] {
        sweep(fs_bytes(f), false);
        py::object store = scope["bcolz"].attr("open")("rootdir"_a = f, "mode"_a = "a");
        store.attr("append")(data);
        // Flushed before the lock is released, because data still buffered in this process would
        // be missing for the next one to open the store.
        store.attr("flush")();
        return store;
    });
}

// With force, a store that does not exist gives False; without it, the final rmtree raises for the
// missing folder. A completed delete returns None, so the result does not tell success by its
// truth value.
py::object delete_store(py::object self, py::object symbol, py::object force) {
    py::object f = store_path(self, symbol);
    return quillon::with_context(scope["lock"](f), [&]() -> py::object {
        std::string fb = fs_bytes(f);
        // Only the folders beside the store are swept, as the files inside it are about to be
        // removed anyway.
        sweep_aside(fb);
        if (quillon::truthy(force) && !quillon::truthy(os_path().attr("exists")(f))) return py::bool_(false);
        // Set aside first: a delete cut short leaves a folder the next writer removes, not half a store.
        struct stat st;
        // Only a real folder is renamed. A symbolic link or a missing path falls through to the
        // rmtree below, which raises for either.
        if (::lstat(fb.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
            std::string aside = quillon::temp_names::sibling(fb);
            // If the rename fails, the store is removed in place instead.
            if (::rename(fb.c_str(), aside.c_str()) == 0) {
                // Converts the byte path back to the text form Python uses, the reverse of
                // fs_bytes, so names that are not valid UTF-8 survive the round trip.
                scope["shutil"].attr("rmtree")(scope["os"].attr("fsdecode")(py::bytes(aside)));
                return py::none();
            }
        }
        scope["shutil"].attr("rmtree")(f);
        return py::none();
    });
}

// Lock files are listed; store folders being built or removed are not.
py::object list_entries(py::object self) {
    py::list out;
    // The check for text comes first because hidden_name casts without checking; an entry that is
    // not a str is listed as it is.
    for (auto name : scope["os"].attr("listdir")(quillon::get_attr(self, "path")))
        if (!PyUnicode_Check(name.ptr()) || !hidden_name(name)) out.append(name);
    return std::move(out);
}

}  // namespace

QUILLON_MODULE(ovbcolz, m) {
    scope.bind(m);
    scope.import_module("os", "os");
    scope.import_module("bcolz", "bcolz");
    scope.import_module("shutil", "shutil");
    scope.import_module("numpy", "np");
    scope.import_module("quillon.mod.orvet.utils.filelock", "filelock");
    scope.import_module("quillon.mod.orvet.setting", "setting");

    m.def("lock", &lock, "rootdir"_a, "share"_a = false);
    m.def("attach", &attach, "rootdir"_a, "mode"_a = "r");

    py::tuple slots(std::size(kSlots));
    for (std::size_t i = 0; i < std::size(kSlots); ++i) slots[i] = py::str(kSlots[i]);

    quillon::PyClass cls(m, "OvBcolz", py::make_tuple(quillon::builtin("object")));
    // The cache that new_instance fills, keyed by data-set name and kept for the life of the
    // class.
    cls.attr("_instance", py::dict());
    // Copied from setting when this module is imported, so a data path changed in the settings
    // afterwards has no effect here.
    cls.attr("CACHE_PATH", m.attr("setting").attr("DATA_PATH"));
    cls.attr("name_config", name_config());
    cls.attr("__slots__", slots);
    cls.def_staticmethod("__new__", &new_instance, "cls"_a, "name"_a);
    cls.def("_init", &init_instance, "name"_a);
    cls.def("shm_path", &shm_path, "symbol"_a);
    cls.def("attach", &attach_method, "symbol"_a, "mode"_a = "r");
    cls.def("create", &create, "symbol"_a, "data"_a);
    cls.def("append", &append, "symbol"_a, "data"_a);
    cls.def("delete", &delete_store, "symbol"_a, "force"_a = false);
    cls.def("list", &list_entries);
    cls.finish();
}
