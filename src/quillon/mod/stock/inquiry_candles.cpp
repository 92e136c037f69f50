// Candle sticks of a step ending at a time, with the forming bar of a minute
// step shown as the newest one-minute bar; the second minute-step path that
// folds the forming part into one bar; and the relabelling of minute bars
// onto the boundary that closes them.
#include "quillon/mod/stock/inquiry_api.hpp"
#include "quillon/mod/stock/inquiry_arrays.hpp"
#include "quillon/mod/stock/inquiry_calendar.hpp"
#include "common/enum_members.hpp"
#include "common/records.hpp"

#include <cstdint>
#include <limits>
#include <vector>

namespace quillon::inquiry {
namespace {

// Turns a step such as 5m, 1d or week into price queries, and adds to minute bars the part of the
// newest bar that is still forming. The step's unit picks the path: minutes look for the latest
// step boundary among recent one-minute stamps and join the bars up to it with newer data, days go
// straight to the price query, and calendar words fetch intervals for the day-step fold. A second
// minute path takes a bar spanning the forming part and has the joined frames relabelled. Calls
// between the public functions go by name through module_name.
constexpr const char *kMinuteText = "%Y%m%d %H:%M:00";
constexpr std::int64_t kMissingTime = std::numeric_limits<std::int64_t>::min();  // NaT

py::object get_price() { return module_name("get_price"); }

// Rows of the second frame go below the first, so callers pass the older bars first to keep time
// order. Equal index labels are not merged.
py::object concat_rows(py::handle first, py::handle second) {
    return module_name("pd").attr("concat")(py::make_tuple(first, second), "axis"_a = 0);
}

// `a < b` in Python's terms.
bool less(py::handle a, py::handle b) {
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_LT);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// A Python integer as a C++ one, or false when it is no integer or too large.
bool small_int(py::handle value, long long &out) {
    if (!PyLong_Check(value.ptr())) return false;
    int overflow = 0;
    out = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    // On overflow the call also returns -1 but sets no exception, so only a real Python error is
    // thrown here; overflow is reported by the return value.
    if (out == -1 && PyErr_Occurred()) throw py::error_already_set();
    return !overflow;
}

// The minute stamps as plain date-times, newest first (None: no stamp).
py::list newest_first(py::handle stamps) {
    py::list times;
    if (stamps.is_none()) return times;
    py::object timestamp = module_name("pd").attr("Timestamp");
    for (py::handle stamp : stamps) times.append(timestamp(stamp).attr("to_pydatetime")());
    // Position 0 is then the newest stamp, and a position tells how many stamps lie after it. Both
    // minute paths rely on this.
    times.attr("sort")("reverse"_a = true);
    return times;
}

// Tests the minute within the hour only: with step 5, 10:35 is a boundary and 10:37 leaves 2. With
// step 60 only minute 0 passes.
bool is_boundary(py::handle time, py::handle step) {
    py::object rest = steal(PyNumber_Remainder(time.attr("minute").ptr(), step.ptr()));
    return py_equal(rest, py::int_(0));
}

// The minute path of the candle-stick query, for a served count.
py::object candle_minutes(py::object securities, py::object end_date, py::object fre_step, py::object fields,
                          py::object skip_paused, py::object fq, py::object bar_count, py::object is_panel,
                          py::object step, long long count) {
    py::object end = module_name("pd").attr("Timestamp")(end_date);
    py::object current = module_name("datetime").attr("datetime").attr("now")();
    // An end in the future is cut to the current minute, so at 10:37:42 the queries run up to
    // 10:37:00. An end already past keeps the caller's own form.
    if (less(current, end)) end_date = current.attr("strftime")(kMinuteText);

    // One step's worth of one-minute stamps is requested, enough to reach back to a boundary when
    // the minutes are consecutive. For a list of securities the stamps come from its first entry.
    py::object stamps =
        module_name("get_trade_minutes")(securities, py::none(), "end_date"_a = end_date, "count"_a = step);
    // No one-minute bar up to the end: nothing to show.
    if (stamps.is_none()) return py::none();
    py::list times = newest_first(stamps);

    // Distance from the newest stamp to the latest boundary. With step 5 and stamps 10:37, 10:36,
    // 10:35 it stops at 2; if no stamp is a boundary it ends on the last position.
    std::size_t at = 0;
    for (std::size_t k = 0; k < times.size(); ++k) {
        at = k;
        if (is_boundary(times[k], step)) break;
    }
    // Position 59 means either that the 60th stamp is the boundary or that none of the 60 is. Both
    // cases take the plain query below.
    if (count == 60 && at == 59) at = 0;

    py::object price = get_price();
    // The newest stamp is itself a boundary, so nothing is forming and one query gives the whole
    // answer. Step 1 always ends here.
    if (at == 0)
        return price(securities, py::none(), end_date, fre_step, fields, skip_paused, fq, "bar_count"_a = bar_count,
                     "is_panel"_a = is_panel);
    // With a count of one or less there is no room for a complete bar beside the one-minute bar,
    // so only one-minute data is requested.
    if (!less(py::int_(1), bar_count))
        return price(securities, py::none(), end_date, "1m", fields, skip_paused, fq, "bar_count"_a = bar_count,
                     "is_panel"_a = is_panel);

    // The panel form is turned off for both partial queries, because the join below works on
    // single frames or on frames looked up by identifier.
    py::object minute = price(securities, py::none(), end_date, "1m", fields, skip_paused, fq, "bar_count"_a = 1,
                              "is_panel"_a = false);
    py::object boundary = times[at].attr("strftime")(kMinuteText);
    // One bar fewer leaves room for the one-minute row. With step 5, an end at 10:37 and a count
    // of 4, this asks for three bars up to 10:35, and the 10:37 minute makes the fourth.
    py::object complete = price(securities, py::none(), boundary, fre_step, fields, skip_paused, fq,
                                "bar_count"_a = bar_count - py::int_(1), "is_panel"_a = false);

    if (is_list(securities)) {
        // Walks the requested identifiers rather than the mapping, since entries may be added to
        // it on the way. One found only among the complete bars stays as it is; one found in
        // neither result stays absent.
        for (py::handle id : securities) {
            const bool in_complete = contains(complete, id), in_minute = contains(minute, id);
            if (in_complete && in_minute)
                complete[id] = concat_rows(complete[id], minute[id]);
            else if (in_minute)
                complete[id] = minute[id];
        }
        return truthy(is_panel) ? minor_panel(complete) : complete;
    }
    if (is_text(securities)) return concat_rows(complete, minute);
    return complete;
}

}  // namespace

py::object get_trade_minutes(py::object symbol, py::object start_date, py::object end_date, py::object count) {
    if (is_list(symbol)) symbol = symbol[py::int_(0)];
    py::list fields;
    fields.append("open");
    // A given start selects a range and leaves the count unused; a missing or empty start selects
    // the last bars up to the end.
    py::object frame = truthy(start_date)
                           ? get_price()(symbol, start_date, end_date, "1m", fields, "skip_paused"_a = false,
                                         "fq"_a = "pre")
                           : get_price()(symbol, py::none(), end_date, "1m", fields, "skip_paused"_a = false,
                                         "fq"_a = "pre", "bar_count"_a = count);
    // No bars gives None, not an empty list, so callers must test for it before taking a length or
    // iterating.
    if (py::len(frame) == 0) return py::none();
    return py::list(frame.attr("index"));
}

py::object get_candle_stick_future(py::object securities, py::object end_date, py::object fre_step,
                                   py::object fields, py::object skip_paused, py::object fq, py::object bar_count,
                                   py::object is_panel) {
    if (securities.is_none() || less(bar_count, py::int_(0))) return py::none();

    // Every branch sets both: an argument equal to anything must not leave
    // the step unset. A calendar step goes on as the word it matched.
    py::object unit, step = py::int_(1);
    const char *calendar = nullptr;
    // The words are matched before the text is split into number and unit; otherwise "week" would
    // become "wee" and "k", and the integer conversion would raise.
    for (const char *word : {"week", "month", "year"})
        if (!calendar && py_equal(fre_step, py::str(word))) calendar = word;
    if (calendar) {
        unit = py::str(calendar);
    } else if (py::len(fre_step.attr("strip")()) == 1) {
        unit = fre_step.attr("strip")();
        step = py::int_(1);
        // The step text goes on to the price query, so a bare "m" has to become "1m" here as well.
        fre_step = py::str("1") + unit;
    } else {
        // The last character is the unit and the rest the number: "15m" gives 15 and "m". Text
        // whose front part is no integer raises ValueError.
        py::object head = steal(PySequence_GetSlice(fre_step.ptr(), 0, py::len(fre_step) - 1));
        step = builtin("int")(head);
        unit = fre_step[py::int_(-1)];
    }

    if (py_equal(unit, py::str("m"))) {
        long long count = 0;
        // Each accepted count divides 60, so boundaries found from the minute alone fall at the
        // same places in every hour. Others, such as 10, give None.
        if (!small_int(step, count) || (count != 1 && count != 5 && count != 15 && count != 30 && count != 60))
            return py::none();
        return candle_minutes(securities, end_date, fre_step, fields, skip_paused, fq, bar_count, is_panel, step,
                              count);
    }
    if (py_equal(unit, py::str("d")))
        return get_price()(securities, py::none(), end_date, fre_step, fields, skip_paused, fq,
                           "bar_count"_a = bar_count, "is_panel"_a = is_panel);

    const char *intervals = py_equal(unit, py::str("week"))    ? "get_wek_interval"
                            : py_equal(unit, py::str("month")) ? "get_mon_interval"
                            : py_equal(unit, py::str("year"))  ? "get_yea_interval"
                                                               : nullptr;
    if (!intervals) return py::none();
    py::list newest_first_periods(module_name(intervals)(end_date, bar_count));
    // The interval functions list the oldest period first, while the day-step fold reads entry 0
    // as the newest and stops once it has enough bars.
    newest_first_periods.attr("reverse")();
    return module_name("day_step_process")("d", newest_first_periods, securities, fields, skip_paused, fq,
                                           bar_count, is_panel);
}

py::object minute_step_process(py::object securities, py::object fre_step, py::object fields,
                               py::object skip_paused, py::object fq, py::object end_date, py::object step,
                               py::object bar_count, py::object frequency, py::object is_panel) {
    py::object trade_minutes = module_name("get_trade_minutes");
    py::list times = newest_first(trade_minutes(securities, py::none(), "end_date"_a = end_date, "count"_a = step));

    long long check = 0;
    py::object sdate = end_date;
    py::object data_list = py::list();
    py::object data_last = py::none();
    py::object price = get_price();
    for (std::size_t k = 0; k < times.size(); ++k) {
        py::object time = times[k];
        ++check;
        // With step 5 and an end at 10:35, the newest stamp is skipped and 10:34 to 10:31 are no
        // boundaries, so no forming part is found and the end stays unchanged.
        if (k == 0 || !is_boundary(time, step)) continue;  // the newest stamp never counts
        sdate = time;
        data_list = trade_minutes(securities, "start_date"_a = py::none(), "end_date"_a = end_date,
                                  "count"_a = step);
        if (data_list.is_none() || py::len(data_list) == 0) {
            // Replaces a possible None, because the length of this list is taken again after the
            // loop.
            data_list = py::list();
            continue;
        }
        py::object first = module_name("pd").attr("Timestamp")(data_list[py::int_(0)]).attr("to_pydatetime")();
        // The count includes the boundary stamp: for 10:37, 10:36 and 10:35 it is 3, which becomes
        // the number in the requested frequency.
        py::object span = py::str(py::int_(check)) + frequency;
        data_last = price(securities, first, data_list[py::int_(-1)], span, fields, skip_paused, fq,
                          "bar_count"_a = 0);
        if (py::len(data_last) > 0) {
            // The forming part already holds the boundary minute, so the complete bars must end
            // one minute earlier, at 10:34 for a boundary of 10:35, or that minute would count
            // twice.
            sdate = time - module_name("datetime").attr("timedelta")("seconds"_a = 60);
            break;
        }
    }

    py::object data_all =
        price(securities, py::none(), sdate, fre_step, fields, skip_paused, fq, "bar_count"_a = bar_count - py::int_(1));
    py::object relabel = module_name("operate_index");
    const bool forming = !data_last.is_none() && py::len(data_last) > 0;

    if (is_list(securities)) {
        if (forming) {
            // The first identifier decides for the whole list: if its forming frame is empty, no
            // frame is extended or relabelled.
            py::object first_id = builtin("next")(builtin("iter")(data_last));
            if (py::len(data_last[first_id]) > 0) {
                for (py::handle id : py::list(data_all)) {
                    py::object frame = data_all[id];
                    // An identifier without a forming part is relabelled as it is.
                    if (contains(data_last, id)) frame = concat_rows(frame, data_last[id]);
                    data_all[id] = relabel(frame, end_date);
                }
            }
        }
        // A panel was asked for: also when no forming part was found.
        if (truthy(is_panel)) data_all = minor_panel(data_all);
        return data_all;
    }
    if (is_text(securities)) {
        if (py::len(data_list) > 0 && forming) {
            py::object label = data_list[py::int_(-1)];
            // No forming row at the newest stamp: nothing to add.
            if (contains(data_last.attr("index"), label)) {
                // Selecting with a list of labels keeps the result a frame, which can be joined as
                // a row; a single label could give a series.
                py::list labels;
                labels.append(label);
                data_all = concat_rows(data_all, data_last.attr("loc")[labels]);
            }
        }
        return relabel(data_all, end_date);
    }
    return py::none();
}

py::object operate_index(py::object result_frame, py::object end_dt, py::object oneminute) {
    const std::size_t n = py::len(result_frame);
    if (n == 0) return result_frame;
    py::object pd = module_name("pd"), np = module_name("np");
    const bool one_minute = truthy(oneminute);

    py::object times = pd.attr("DatetimeIndex")(result_frame.attr("index"));
    py::object tz = times.attr("tz");
    const ArrayView keys = wall_clock_keys(pd, np, times);
    const std::int64_t *t = keys.data<std::int64_t>();

    // The end is read only when a last row at 14:59 asks for it.
    auto closes = [&](std::int64_t key) {
        if (key == kMissingTime || hour_of(key) != 14 || minute_of(key) != 59) return false;
        py::object end = pd.attr("Timestamp")(end_dt);
        // Both parts must differ: an end of 15:00 passes, while 14:30 and 15:59 do not.
        return !py_equal(end.attr("hour"), py::int_(14)) && !py_equal(end.attr("minute"), py::int_(59));
    };
    auto at = [](std::int64_t key, int hour, int minute) {
        return midnight_of(key) + (hour * 60LL + minute) * kNanosPerMinute;
    };

    std::vector<std::int64_t> labels;
    // One-minute mode may add a 15:00 label after the last row; the oldest row is then dropped at
    // the end, so the row count stays n.
    labels.reserve(n + 1);
    for (std::size_t k = 0; k < n; ++k) {
        const std::int64_t key = t[k];
        const bool last = k + 1 == n;
        if (one_minute) {
            labels.push_back(key);
            if (last && closes(key)) labels.push_back(at(key, 15, 0));
            continue;
        }
        // The -1 for a missing time leaves remainder -1 below, so it matches neither 4 nor 9 and
        // the label is kept.
        const int minute = key == kMissingTime ? -1 : minute_of(key);
        // A minute ending in 4 or 9 moves to the five-minute mark after it, 10:34 to 10:35. The
        // last row is held back, as it moves only when the end time passes the closing test.
        if ((minute % 10 == 4 || minute % 10 == 9) && !last) {
            const int hour = hour_of(key);
            if (hour == 14 && minute == 59)
                labels.push_back(at(key, 15, 0));
            else if (hour == 11 && minute == 29)
                labels.push_back(at(key, 11, 30));
            else
                labels.push_back(key + kNanosPerMinute);
        } else if (last && closes(key)) {
            labels.push_back(at(key, 15, 0));
        } else {
            labels.push_back(key);
        }
    }

    py::object target = pd.attr("DatetimeIndex")(new_array(np, labels, "int64").attr("view")("datetime64[ns]"));
    // The labels were built from wall-clock times without a zone, so the frame's own zone is put
    // back before they are matched with its index.
    if (!tz.is_none()) target = target.attr("tz_localize")(tz);
    // Each label takes the latest row at or before it, so 10:35 picks up the values of the 10:34
    // row unless a 10:35 row exists. Padding needs an index in sorted order.
    py::object out = result_frame.attr("reindex")(target, "method"_a = "pad");
    if (one_minute && labels.size() > n)
        out = out.attr("iloc")[steal(PySlice_New(py::int_(1).ptr(), nullptr, nullptr))];
    return out;
}

}  // namespace quillon::inquiry
