// inquiry_api: the research user's query functions. Loading the module builds
// one market-data facade over the process-wide data source; the functions
// read bars, contracts, securities, dividends, option codes and ticks through
// it (or through the package's general research queries) and return pandas
// frames, mappings of frames, panels and plain values.
#include "quillon/mod/stock/inquiry_api.hpp"
#include "quillon/mod/stock/inquiry_arrays.hpp"
#include "common/enum_members.hpp"
#include "common/native_method.hpp"
#include "common/records.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace quillon::inquiry {

// Defined outside the unnamed namespace, like the three helpers below, so that other source files
// of this namespace can link to it. It must be bound before a query runs.
ModuleScope scope;

bool is_text(py::handle value) {
    // six.string_types is a tuple of types, which isinstance accepts as it is; subclasses of str
    // count as text.
    return py::isinstance(value, module_name("six").attr("string_types"));
}

// Tuples and other sequences do not count, so the price queries refuse them as a symbol list.
bool is_list(py::handle value) { return PyList_Check(value.ptr()); }

// In the pandas Panel convention, orient "minor" makes the columns of the frames the items of the
// panel and the mapping's keys its minor axis.
py::object minor_panel(py::handle mapping) {
    return module_name("pd_Panel").attr("from_dict")(mapping, "orient"_a = "minor");
}

namespace {

py::object pd() { return module_name("pd"); }
py::object gateway() { return module_name("feed_gateway"); }
py::object data_source() { return gateway().attr("_data_source"); }

// Marked noreturn so that a function such as get_futures_info can end in this call without
// returning a value.
[[noreturn]] void invalid(py::handle message) { raise(module_name("OVInvalidArgument"), message); }

// Python's `a < b`, `a == b`, ... (op: Py_LT, Py_EQ, ...) as an object, element
// by element for frames and series.
py::object compared(py::handle a, py::handle b, int op) { return steal(PyObject_RichCompare(a.ptr(), b.ptr(), op)); }

py::object formatted(const char *text, py::handle value) { return py::str(text).attr("format")(value); }

// A date as a nanosecond time key; a false value is no bound.
py::object time_key_or_none(py::handle date) {
    // None, an empty text, 0 and False all mean no bound. Otherwise the key counts nanoseconds
    // since 1970, so "1970-01-02" gives 86400000000000.
    if (!truthy(date)) return py::none();
    return pd().attr("Timestamp")(date).attr("value");
}

py::list one_element(py::handle value) {
    py::list out;
    out.append(value);
    return out;
}

py::list texts(std::initializer_list<const char *> names) {
    py::list out;
    for (const char *n : names) out.append(n);
    return out;
}

// ============================================================ price queries

constexpr const char *kHalvedExchanges[] = {"上海期货交易所", "郑州商品交易所", "大连商品交易所"};
constexpr const char *kHalvedColumns[] = {"volume", "turnover", "open_interest", "pos_change"};
constexpr const char *kHalvingCutOver = "2020-01-02";

// The field list sent for one contract: the unit's whole list, or the caller's
// names checked against it with "trade_date" put first.
py::object checked_fields(py::object fields, py::handle standard) {
    // None selects the unit's whole list, and a value that is not a list, such as a single name,
    // is passed on unchecked. A list like ["close", "trade_date"] comes back as ["trade_date",
    // "close"].
    if (fields.is_none()) return py::reinterpret_borrow<py::object>(standard);
    if (!is_list(fields)) return fields;
    // Unknown names are collected before raising, each once, so that the message shows all of them
    // together.
    py::list unknown;
    for (py::handle name : fields)
        if (!contains(standard, name) && !contains(unknown, name)) unknown.append(name);
    if (py::len(unknown) > 0) invalid(formatted("Unknown fields: {}", unknown));
    if (py::len(fields) == 0) invalid(py::str("fields can not be empty"));
    py::list out = one_element(py::str("trade_date"));
    for (py::handle name : fields)
        if (!py_equal(name, py::str("trade_date"))) out.append(name);
    return out;
}

bool halved_exchange(py::handle instrument) {
    py::object exchange = instrument.attr("exchange");
    return std::any_of(std::begin(kHalvedExchanges), std::end(kHalvedExchanges),
                       [&](const char *name) { return py_equal(exchange, py::str(name)); });
}

// Volume-like columns before the cut-over counted both sides of a trade:
// halved, the whole column becoming floating point.
void halve_before_cut_over(py::object frame, py::handle fields) {
    py::object np = module_name("np");
    py::object before = compared(frame.attr("index"), pd().attr("Timestamp")(kHalvingCutOver), Py_LT);
    // With no row before the cut-over the columns are left alone and keep their types; the
    // conversion to floating point happens only when there is something to halve.
    if (!truthy(before.attr("any")())) return;
    // The mask is widened to 8-byte integers because the loop reads it through an int64 pointer,
    // while NumPy stores a boolean in one byte.
    ArrayView mask(np, before.attr("astype")("int64"));
    const std::int64_t *rows = mask.data<std::int64_t>();
    for (const char *column : kHalvedColumns) {
        if (!contains(fields, py::str(column))) continue;
        // The explicit copy gives the loop a buffer of its own to write; without it the pointer
        // might reach into memory shared with the frame. The finished array is assigned back as a
        // whole column.
        py::object values = frame[column].attr("to_numpy")("dtype"_a = "float64", "copy"_a = true);
        ArrayView out(np, values, true);
        double *v = out.data<double>();
        // Mask and column have one entry per row of the frame and are walked in step. A volume of
        // 300 on 2019-12-31 becomes 150, and one on 2020-01-02 stays 300.
        for (std::size_t i = 0; i < out.size(); ++i)
            if (rows[i]) v[i] /= 2;
        frame[column] = values;
    }
}

void add_trading_dates(py::object frame) {
    // The conversion to nanosecond dates makes the iteration yield pandas timestamps whatever type
    // the column had. The column must still be in the frame, so this runs before get_price_future
    // removes it.
    py::object times = pd().attr("DatetimeIndex")(
        frame["trade_date"].attr("to_numpy")().attr("astype")("datetime64[ns]"));
    py::list dates;
    for (py::handle time : times) dates.append(data_source().attr("get_trading_date")(time));
    frame["calendar_date"] = dates;
}

// The count before the unit letter, read by the host's int(), is above 0.
bool positive_count(py::handle fre_step) {
    py::object count;
    try {
        // "15m" gives 15 and passes; "0d" and "-1d" fail on the value, and a bare "d" leaves an
        // empty text, for which int() raises ValueError. Other exceptions are passed on.
        count = builtin("int")(steal(PySequence_GetSlice(fre_step.ptr(), 0, py::len(fre_step) - 1)));
    } catch (py::error_already_set &e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return false;
    }
    const int r = PyObject_RichCompareBool(count.ptr(), py::int_(0).ptr(), Py_GT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object get_price_future(py::object symbol_list, py::object start_date, py::object end_date, py::object fre_step,
                            py::object fields, py::object skip_paused, py::object fq, py::object bar_count,
                            py::object is_panel) {
    // "calendar_date" is computed here rather than requested, so it is taken out before the names
    // are checked and added to each frame afterwards. Asked for alone it leaves an empty list,
    // which checked_fields refuses.
    const bool trading_dates = is_list(fields) && py::len(fields) > 0 && contains(fields, py::str("calendar_date"));
    if (trading_dates) {
        py::list kept;
        for (py::handle name : fields)
            if (!py_equal(name, py::str("calendar_date"))) kept.append(name);
        fields = kept;
    }

    // Remembered because the list made here hides the form of the call: one name as text returns
    // its bare frame, while a list of one name returns a mapping.
    const bool single = is_text(symbol_list);
    if (single)
        symbol_list = one_element(symbol_list);
    else if (!is_list(symbol_list))
        invalid(formatted("Unknown symbol_list type: {}", symbol_list));

    // An empty step has no unit letter: refused like any unknown unit.
    if (py::len(fre_step) == 0) invalid(formatted("Unsupported fre_step: {}", fre_step));
    py::object unit = fre_step[py::int_(-1)];
    const bool daily = py_equal(unit, py::str("d"));
    if (!daily && !py_equal(unit, py::str("m"))) invalid(formatted("Unsupported fre_step: {}", fre_step));

    // Dates are parsed before the count is checked, so when both are bad the error of the date is
    // the one raised.
    py::object start_key = time_key_or_none(start_date), end_key = time_key_or_none(end_date);

    if (!positive_count(fre_step)) invalid(formatted("Unsupported fre_step: {}", fre_step));

    py::object standard = module_name(daily ? "FUTURES_DAILY_FIELDS" : "FUTURES_MINUTE_FIELDS");
    py::dict result;
    for (py::handle id : symbol_list) {
        py::object instrument = gateway().attr("instruments")(id);
        if (instrument.is_none()) invalid(formatted("Unknown symbol_list: {}", id));
        // The check sits inside the loop, so an empty symbol list leaves the field names
        // unchecked.
        fields = checked_fields(fields, standard);
        // The window is asked for under the instrument's own order_book_id, but the result is
        // stored under the name the caller gave. The end key goes before the count and the start
        // key comes last.
        py::object frame = data_source().attr("history_window")(instrument.attr("order_book_id"), end_key,
                                                                 bar_count, fre_step, fields, skip_paused, fq,
                                                                 start_key);
        // Halving applies to fq "pre" alone; any other setting returns the counts as stored.
        if (py_equal(fq, py::str("pre")) && halved_exchange(instrument)) halve_before_cut_over(frame, fields);
        if (trading_dates) add_trading_dates(frame);
        // Removed last, since add_trading_dates reads it. It goes even when the caller named it;
        // the times remain in the frame's index, which halve_before_cut_over also compares.
        if (contains(frame.attr("columns"), py::str("trade_date"))) frame.attr("pop")("trade_date");
        result[id] = frame;
    }

    // A single name returns here, before is_panel is looked at.
    if (single) return result[symbol_list[py::int_(0)]];
    if (truthy(is_panel)) return minor_panel(result);
    return result;
}

py::object get_price_stock(py::object inst_id_list, py::object start_date, py::object end_date, py::object fre_step,
                           py::object fields, py::object bar_count, py::object fq) {
    if (is_text(inst_id_list))
        inst_id_list = one_element(inst_id_list);
    else if (!is_list(inst_id_list))
        invalid(formatted("Unknown inst_id_list type: {}", inst_id_list));
    // Unlike the futures query, no standard list stands in for None, so it is refused.
    if (fields.is_none()) invalid(formatted("Unknown fields: {}", fields));

    py::dict result;
    py::object start_key = time_key_or_none(start_date), end_key = time_key_or_none(end_date);
    // The literal false takes the place where the futures query passes skip_paused. Even a single
    // name given as text returns a mapping, not a bare frame.
    for (py::handle id : inst_id_list)
        result[id] = data_source().attr("history_window")(id, end_key, bar_count, fre_step, fields, false, fq,
                                                          start_key);
    return result;
}

// ============================================================ reference dates

py::object now() { return module_name("datetime").attr("datetime").attr("now")(); }

py::object midnight(py::handle date) { return pd().attr("Timestamp")(date).attr("normalize")(); }

// Without a date: the execution day before the engine's trading time, or
// before today outside a strategy run.
py::object date_or_previous_execution_day(py::object date) {
    if (!date.is_none()) return date;
    py::object env = module_name("Environment").attr("_env");
    py::object time = env.is_none() ? now() : env.attr("trading_dt");
    // The time of day is cut off before the question is asked: with a trading time of 2020-03-09
    // 10:30 the gateway is asked for the execution day before 2020-03-09 00:00.
    return gateway().attr("previous_execution_day")(midnight(time));
}

py::object translated(py::handle message) { return module_name("_")(message); }

// ============================================================ futures contracts

py::object get_future_code(py::object underlying_symbol, py::object date) {
    py::object day = midnight(date_or_previous_execution_day(date));
    return gateway().attr("get_future_contracts")(underlying_symbol, day);
}

py::object get_futures_info(py::object symbol, py::object date) {
    py::object day = midnight(date_or_previous_execution_day(date));
    // The look-up uses the upper-case symbol, while the error message shows it as the caller wrote
    // it.
    py::object info = gateway().attr("get_futures_info")(symbol.attr("upper")(), day);
    if (truthy(info)) return info;
    py::object message = steal(PyUnicode_Format(py::str("找不到 ‘%s’ 品种的信息").ptr(), py::make_tuple(symbol).ptr()));
    invalid(translated(message));
}

py::object at_or_none(py::handle list, py::handle seq) {
    // Only the upper bound is tested: a seq equal to the length gives None. A negative one would
    // count from the end, which is why get_futures_dominate refuses it beforehand.
    const int r = PyObject_RichCompareBool(seq.ptr(), py::int_(py::len(list)).ptr(), Py_LT);
    if (r < 0) throw py::error_already_set();
    if (r != 1) return py::none();
    return py::reinterpret_borrow<py::object>(list)[seq];
}

// The live contracts by traded volume over the window, largest first; a
// missing total after all others; equal totals keep expiry order.
std::vector<py::object> by_volume(const py::list &contracts, py::handle volumes) {
    struct Ranked {
        py::object id;
        double total;
        bool missing;
    };
    std::vector<Ranked> ranked;
    for (py::handle id : contracts) {
        py::object frame = volumes[id];
        // The built-in sum is used, not the method of the series, which skips NaN: a single
        // missing volume thus makes the whole total missing. An empty frame counts as 0 instead.
        py::object total = py::len(frame) == 0 ? py::object(py::int_(0)) : builtin("sum")(frame["volume"]);
        const double value = PyFloat_AsDouble(total.ptr());
        if (value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        ranked.push_back({py::reinterpret_borrow<py::object>(id), value, std::isnan(value)});
    }
    // NaN compares false with everything, which would break the strict ordering the sort requires,
    // so the missing flag is compared first. Totals of 500, NaN, 900 and 500 come out as 900, the
    // first 500, the second 500, NaN.
    std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked &a, const Ranked &b) {
        if (a.missing != b.missing) return b.missing;
        return !a.missing && a.total > b.total;
    });
    std::vector<py::object> out;
    for (Ranked &r : ranked) out.push_back(std::move(r.id));
    return out;
}

py::object get_futures_dominate(py::object symbol, py::object date, py::object seq) {
    // Checked before any data is read. The result is -1 on a failed comparison, which has already
    // set the Python error, so that case is handled first.
    const int negative = PyObject_RichCompareBool(seq.ptr(), py::int_(0).ptr(), Py_LT);
    if (negative < 0) throw py::error_already_set();
    if (negative) invalid(translated(formatted("seq {} 不合法", seq)));

    py::object day = pd().attr("Timestamp")(date_or_previous_execution_day(date));
    day = gateway().attr("ensure_execution_day")(day, -1);
    py::object today = midnight(now());
    py::object yesterday = today - pd().attr("Timedelta")("days"_a = 1);

    py::list candidates(module_name("get_future_code")(symbol, day));
    // For a day after today no bars are asked for, and seq picks from the contracts in the order
    // they were listed.
    if (day > today) return at_or_none(candidates, seq);

    // Called through the module's name, so the published defaults fill the four arguments left out
    // here and the argument checks apply; the C++ function itself takes nine arguments.
    py::object price_future = module_name("get_price_future");
    py::list ranking;
    py::object flags = price_future(candidates, day, day, "1d", texts({"trade_date", "main_contract"}));
    for (py::handle id : py::list(candidates)) {
        py::object frame = flags[id];
        if (py::len(frame) == 0) continue;
        py::object flag = frame["main_contract"].attr("iloc")[py::int_(0)];
        // None, 0, a negative flag and NaN all fail this test, so a contract without a positive
        // flag stays among the candidates.
        if (flag.is_none() || !(flag > py::int_(0))) continue;
        ranking.append(id);
        // The flagged contract leaves the candidates so that the volume ranking cannot list it
        // twice. The loop breaks right after, which matters because the list has just changed
        // under it.
        candidates.attr("remove")(id);
        break;
    }

    // The window ends yesterday by the clock, not at `day`, so today's volume does not enter the
    // ranking.
    py::object window = module_name("get_trade_days")("end_date"_a = yesterday, "count"_a = 5);
    py::object volumes = price_future(candidates, window[py::int_(0)], window[py::int_(-1)], "1d",
                                      texts({"trade_date", "volume"}));
    // A flagged contract keeps place 0 and the others follow by volume; without one, the largest
    // volume comes first. Seq 1 therefore means the largest of the rest in the first case and the
    // second largest in the other.
    for (py::object &id : by_volume(candidates, volumes)) ranking.append(id);
    return at_or_none(ranking, seq);
}

// ============================================================ securities, dividends, option codes, ticks

py::object get_all_securities(py::object ty, py::object date) {
    py::object day = midnight(date_or_previous_execution_day(date));
    py::list rows;
    for (py::handle instrument : data_source().attr("get_all_instruments")()) {
        // A false `ty`, such as None or an empty text, keeps instruments of every type.
        if (truthy(ty) && !py_equal(instrument.attr("type"), ty)) continue;
        rows.append(instrument.attr("show_valid_fields")());
    }
    // A frame built from no rows has no "symbol" column, and set_index would raise, so the empty
    // answer gets its named index directly.
    if (py::len(rows) == 0) return pd().attr("DataFrame")("index"_a = pd().attr("Index")(py::list(), "name"_a = "symbol"));
    py::object frame = pd().attr("DataFrame")(rows).attr("set_index")("symbol");
    // Both bounds are inclusive: an instrument whose start or end date is the day itself is
    // listed. The & works row by row on the two boolean series.
    py::object listed = compared(frame["start_date"], day, Py_LE) & compared(frame["end_date"], day, Py_GE);
    return frame[listed];
}

constexpr const char *kDividendColumns[] = {"ex_date", "amount", "dividend_ratio", "split_ratio",
                                            "allotment_price", "allotment_num", "consideration_cash",
                                            "consideration_num", "share_split_num"};

py::list dividend_columns(bool with_symbol) {
    py::list out;
    if (with_symbol) out.append("symbol");
    for (const char *c : kDividendColumns) out.append(c);
    return out;
}

// The store keeps the ratio r of the new share count; published as the
// transferred shares per share, (1 - r) / r. A ratio of 0 gives inf.
void publish_split_ratio(py::object frame) {
    py::object np = module_name("np");
    // Converted to floating point first, so that a column of integers or objects can be read
    // through the double pointer, and copied so that the loop writes to its own buffer.
    py::object values = frame["split_ratio"].attr("to_numpy")("dtype"_a = "float64", "copy"_a = true);
    ArrayView out(np, values, true);
    double *v = out.data<double>();
    // A stored 0.8 gives 0.2 / 0.8 = 0.25 and a stored 1 gives 0.
    for (std::size_t i = 0; i < out.size(); ++i) v[i] = (1.0 - v[i]) / v[i];
    frame["split_ratio"] = values;
}

py::object dividends_of(py::handle stock, py::handle start_key, py::handle end_key) {
    py::object answer = gateway().attr("_dividends").attr("get_pre_with_symbol")(stock, start_key, end_key);
    py::object frame;
    if (py::len(answer) > 0) {
        frame = pd().attr("DataFrame")(answer, "columns"_a = dividend_columns(false));
        frame["symbol"] = stock;
        frame["ex_date"] = pd().attr("to_datetime")(frame["ex_date"]);
        publish_split_ratio(frame);
    } else {
        // The empty frame carries a "symbol" column as well, so that the common set_index below
        // finds both of its keys.
        frame = pd().attr("DataFrame")("columns"_a = dividend_columns(true));
    }
    // Renaming comes last because publish_split_ratio still looks for the store's name. The
    // callers of get_dividend_information therefore select by the new names, as its default list
    // does.
    py::dict renamed;
    renamed["amount"] = "cash_dividends";
    renamed["dividend_ratio"] = "give_stock";
    renamed["split_ratio"] = "transfer_stock";
    return frame.attr("rename")("columns"_a = renamed).attr("set_index")(texts({"ex_date", "symbol"}));
}

py::object get_dividend_information(py::object symbol, py::object start_date, py::object end_date,
                                    py::object fields) {
    if (is_text(symbol)) symbol = one_element(symbol);
    if (fields.is_none()) fields = texts({"cash_dividends", "give_stock", "transfer_stock"});
    py::object start_key = pd().attr("Timestamp")(start_date).attr("value");
    py::object end_key = pd().attr("Timestamp")(end_date).attr("value");

    py::list selected = one_element(py::str("symbol"));
    for (py::handle f : fields) selected.append(f);
    py::list frames;
    for (py::handle stock : symbol) frames.append(dividends_of(stock, start_key, end_key));
    // pandas' concat raises on an empty list, so an empty symbol list is answered here with the
    // same columns and an index of the same name.
    if (py::len(frames) == 0)
        return pd().attr("DataFrame")("columns"_a = selected,
                                      "index"_a = pd().attr("DatetimeIndex")(py::list(), "name"_a = "ex_date"));

    py::object stacked = pd().attr("concat")(frames);
    // set_index moved the symbol into level 1 of the index; it is copied back into a column
    // because the result is indexed by ex_date alone.
    stacked["symbol"] = stacked.attr("index").attr("get_level_values")(1);
    py::object out = stacked[selected];
    // The levels come from the stacked frame, whose rows are in the same order as the selection,
    // so each row keeps its own date. Dates may repeat when several symbols share one.
    out.attr("index") = stacked.attr("index").attr("get_level_values")(0).attr("rename")("ex_date");
    return out;
}

// A bar record's field, None when the record has none.
py::object bar_field(py::handle bar, const char *name) {
    // A mapping answers None itself for a missing name. Otherwise the bar is read as a structured
    // NumPy record, where indexing by an unknown field would raise, so the names of its dtype are
    // checked first.
    if (py::hasattr(bar, "get")) return bar.attr("get")(name);
    if (contains(bar.attr("dtype").attr("names"), py::str(name))) return bar[name];
    return py::none();
}

// The captured group becomes the "month" column. In a made-up name like "50ETFC3M2500" the letters
// back off to "ETF", "C" is the single letter before the group, and the group takes "3". The comma
// in the character classes is matched literally.
constexpr const char *kOptionName = R"(^\d+[a-z,A-Z]+[\d]*[a-z,A-Z]([\d]+)[a-z,A-Z]\d+)";

py::object get_option_code(py::object date) {
    py::object time;
    if (!date.is_none()) {
        time = pd().attr("Timestamp")(date);
    } else {
        py::object env = module_name("Environment").attr("_env");
        time = pd().attr("Timestamp")(env.is_none() ? now() : env.attr("trading_dt"));
    }
    py::object source = data_source();
    // The listing rests on the bars of the trading day before the given time, not on those of the
    // day itself.
    py::object pre_trade_day = source.attr("get_pre_trade_date")(time);
    py::list columns = texts({"symbol", "month"});
    // Nothing traded before the first trading day.
    if (pre_trade_day.is_none()) return pd().attr("DataFrame")("columns"_a = columns);

    py::object instruments = source.attr("instruments_df");
    py::object options = instruments[compared(instruments["type"], py::str("option"), Py_EQ)]["symbol"];
    py::object pattern = module_name("re").attr("compile")(kOptionName);
    py::object by_id = source.attr("instrument_dict");
    // The key is in nanoseconds, the form in which the "date" field of the bars is compared below.
    py::object day_key = pd().attr("Timestamp")(pre_trade_day).attr("value");

    py::list rows;
    for (py::handle candidate : options) {
        if (!contains(by_id, candidate)) continue;  // not in the instrument map: nothing to read
        py::object instrument = by_id[candidate];
        py::object bar = source.attr("get_bar")(instrument, pre_trade_day, "1d");
        if (bar.is_none()) continue;
        py::object volume = bar_field(bar, "volume");
        // A bar of another date does not count, and neither does one with a missing or zero
        // volume. A record without a date field yields None here, which is unequal to the key and
        // skips the option as well.
        if (!py_equal(bar_field(bar, "date"), day_key) || volume.is_none() || py_equal(volume, py::int_(0)))
            continue;
        py::object match = pattern.attr("match")(instrument.attr("name"));
        // An option whose name does not fit the pattern keeps its row, with None for the month.
        rows.append(py::make_tuple(candidate, match.is_none() ? py::object(py::none()) : match.attr("group")(1)));
    }
    return pd().attr("DataFrame")(rows, "columns"_a = columns);
}

py::object get_tick(py::object securities, py::object start_date, py::object end_date, py::object fields) {
    // Dates are converted only when both are given; with one of them missing, both go to the
    // gateway as they came.
    if (truthy(start_date) && truthy(end_date)) {
        start_date = pd().attr("Timestamp")(start_date);
        end_date = pd().attr("Timestamp")(end_date);
    }
    if (is_text(securities)) securities = one_element(securities);
    // concat would raise on an empty mapping, so no securities means None, not an empty frame.
    if (py::len(securities) == 0) return py::none();
    py::dict frames;
    for (py::handle security : securities)
        frames[security] =
            gateway().attr("get_ticks")(security, start_date, end_date, fields).attr("set_index")("trade_date");
    // The keys of the mapping become the outer level of the stacked index, above each frame's
    // trade_date.
    py::object stacked = pd().attr("concat")(frames);
    // Naming the two levels first lets reset_index turn them into columns called "id_stock" and
    // "trade_date", which leaves a plain numbered index.
    return stacked.attr("rename_axis")(texts({"id_stock", "trade_date"})).attr("reset_index")();
}

// ============================================================ the module's functions

const char *const kFutureCodeDoc =
    "获取某一期货品种在策略当前日期的可交易合约order_book_id列表。按照到期月份，下标从小到大排列，"
    "返回列表中第一个合约对应的就是该品种的近月合约。\n"
    ":param str underlying_symbol: 期货合约品种，例如沪深300股指期货为'IF'\n"
    ":param date 20160101\n"
    ":return: list[str]\n"
    ":example:\n";

const char *const kFuturesDominateDoc =
    "获取期货主力合约、次主力合约等等\n"
    ":param symbol: 期货合约品种，例如沪深300股指期货为'IF'\n"
    ":param date: ‘20200308’\n"
    ":param seq: 默认为0表示主力合约，为1表示次主力合约，依次按序列推，超出序列返回None\n"
    ":return: str 期货代码";

const char *const kOptionCodeDoc =
    "获取可交易的50ETF期权代码\n"
    ":param date: 日期，不传表示当天\n"
    ":return: pandas.DataFrame";

// The kinds of argument check; at each call of publish they are listed in the order of the
// parameters and may stop before the last one.
enum class Rule { Text, List, Integer, TextOrList, Date };

// Defines a module function; with rules, the validator wraps it first.
void publish(py::module_ &m, const char *name, const char *doc, std::initializer_list<const char *> params,
             std::vector<py::object> defaults, NativeFn fn, std::initializer_list<Rule> rules = {}) {
    // Defaults belong to the last parameters: get_price_future has nine parameters and five
    // defaults, so its first four are required.
    py::object function = native_function(m, name, doc, params, std::move(defaults), fn);
    if (rules.size() > 0) {
        py::list specs;
        for (Rule rule : rules) {
            switch (rule) {
                case Rule::Text: specs.append(builtin("str")); break;
                case Rule::List: specs.append(builtin("list")); break;
                case Rule::Integer: specs.append(builtin("int")); break;
                case Rule::TextOrList: specs.append(py::make_tuple(builtin("str"), builtin("list"))); break;
                // Each date parameter gets a validator instance of its own.
                case Rule::Date: specs.append(module_name("DateValidator")()); break;
            }
        }
        // accepts(...) returns a decorator, which is applied at once. The wrapped function is what
        // the module holds, so calls made through the module's name, as in get_futures_dominate,
        // are checked as well.
        function = module_name("accepts")(*specs)(function);
    }
    m.attr(name) = function;
}

void define_functions(py::module_ &m) {
    const py::object none = py::none(), no = py::bool_(false), zero = py::int_(0);
    using R = Rule;
    publish(m, "get_price_future", nullptr,
            {"symbol_list", "start_date", "end_date", "fre_step", "fields", "skip_paused", "fq", "bar_count",
             "is_panel"},
            {none, no, none, zero, zero}, plain_entry<get_price_future>,
            {R::TextOrList, R::Date, R::Date, R::Text});
    // Published without rules: get_price_stock checks the symbol list and the fields itself.
    publish(m, "get_price_stock", nullptr,
            {"inst_id_list", "start_date", "end_date", "fre_step", "fields", "bar_count", "fq"},
            {py::str("1d"), none, zero, py::str("pre")}, plain_entry<get_price_stock>);
    publish(m, "get_candle_stick_future", nullptr,
            {"securities", "end_date", "fre_step", "fields", "skip_paused", "fq", "bar_count", "is_panel"},
            {py::str("20180101"), py::str("1d"), none, no, py::str("pre"), zero, no},
            plain_entry<get_candle_stick_future>);
    publish(m, "operate_index", nullptr, {"result_frame", "end_dt", "oneminute"}, {no}, plain_entry<operate_index>);
    publish(m, "minute_step_process", nullptr,
            {"securities", "fre_step", "fields", "skip_paused", "fq", "end_date", "step", "bar_count", "frequency",
             "is_panel"},
            {}, plain_entry<minute_step_process>);
    publish(m, "get_trade_minutes", nullptr, {"symbol", "start_date", "end_date", "count"}, {},
            plain_entry<get_trade_minutes>);
    publish(m, "day_step_process", nullptr,
            {"frequency", "date_list", "securities", "fields", "skip_paused", "fq", "bar_count", "is_panel"}, {},
            plain_entry<day_step_process>);
    publish(m, "generate_pd_data", nullptr, {"orgin_data", "show_fields"}, {}, plain_entry<generate_pd_data>);
    publish(m, "get_wek_interval", nullptr, {"dtstr", "n"}, {}, plain_entry<get_wek_interval>);
    publish(m, "get_mon_interval", nullptr, {"dtstr", "n"}, {}, plain_entry<get_mon_interval>);
    publish(m, "get_yea_interval", nullptr, {"dtstr", "n"}, {}, plain_entry<get_yea_interval>);
    publish(m, "get_future_code", kFutureCodeDoc, {"underlying_symbol", "date"}, {none},
            plain_entry<get_future_code>, {R::Text, R::Date});
    publish(m, "get_futures_info", "获取合约种类的信息", {"symbol", "date"}, {none}, plain_entry<get_futures_info>,
            {R::Text, R::Date});
    publish(m, "get_futures_dominate", kFuturesDominateDoc, {"symbol", "date", "seq"}, {none, zero},
            plain_entry<get_futures_dominate>, {R::Text, R::Date, R::Integer});
    publish(m, "get_all_securities", nullptr, {"ty", "date"}, {none, none}, plain_entry<get_all_securities>,
            {R::Text, R::Date});
    publish(m, "get_dividend_information", nullptr, {"symbol", "start_date", "end_date", "fields"}, {none},
            plain_entry<get_dividend_information>, {R::TextOrList, R::Date, R::Date, R::List});
    publish(m, "get_option_code", kOptionCodeDoc, {"date"}, {none}, plain_entry<get_option_code>);
    publish(m, "get_tick", nullptr, {"securities", "start_date", "end_date", "fields"}, {},
            plain_entry<get_tick>, {R::TextOrList, R::Date, R::Date, R::List});

    // The step and interval helpers, and get_price_stock too, stay reachable as attributes of the
    // module but are left out of a star import.
    m.attr("__all__") = texts({"get_price_future", "get_candle_stick_future", "get_futures_dominate",
                               "get_futures_info", "get_future_code", "get_all_securities",
                               "get_dividend_information", "get_option_code", "get_tick"});
}

}  // namespace
}  // namespace quillon::inquiry

QUILLON_MODULE(inquiry_api, m) {
    using quillon::inquiry::scope;
    // Binding comes first because the imports below go through the scope.
    scope.bind(m);
    scope.import_module("re", "re");
    scope.import_module("six", "six");
    scope.import_module("pandas", "pd");
    scope.import_module("datetime", "datetime");
    scope.import_module("numpy", "np");
    scope.import_names("quillon.mod.stock.data.feed_gateway", {"FeedGateway"});
    scope.import_names("quillon.mod.stock.data.quick_feed", {"QuickFeed"});
    scope.import_names("ovquant.utils.exception", {"OVInvalidArgument"});
    scope.import_names("quillon.mod.orvet.utils.compat", {"pd_Panel"});
    scope.import_names("quillon.mod.orvet.utils.pyvalid", {"accepts", "DateValidator"});
    scope.import_names("quillon.mod.orvet.research.inquiry_api", {"get_price", "get_trade_days"});
    scope.import_names("quillon.mod.stock.utils.const", {"FUTURES_DAILY_FIELDS", "FUTURES_MINUTE_FIELDS"});
    scope.import_names("ovquant.environment", {"Environment"});
    m.attr("_") = py::module_::import("quillon.mod.stock.utils.i18n").attr("gettext");

    // Needs both classes imported above. The queries share this one gateway, which they look up by
    // name, and it is created as part of importing the module.
    m.attr("feed_gateway") = m.attr("FeedGateway")(m.attr("QuickFeed")());

    // Comes last because publishing already uses accepts and DateValidator, which must have been
    // imported by then.
    quillon::inquiry::define_functions(m);
}
