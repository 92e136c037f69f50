// The research data API's pieces, one source file per area: the module frame
// and the queries that read through the facade (inquiry_api.cpp), calendar
// intervals (inquiry_intervals.cpp), day-step aggregation (inquiry_fold.cpp),
// candle sticks and minute relabelling (inquiry_candles.cpp).
#pragma once

#include "common/pyhelp.hpp"
#include "common/attrs.hpp"

namespace quillon::inquiry {

// The module's namespace: every outside name is looked up here at call time.
extern ModuleScope scope;

inline py::object module_name(const char *name) { return scope[interned(name)]; }

// `isinstance(value, six.string_types)`
bool is_text(py::handle value);
bool is_list(py::handle value);

// get_wek_interval, get_mon_interval, get_yea_interval
py::object get_wek_interval(py::object dtstr, py::object n);
py::object get_mon_interval(py::object dtstr, py::object n);
py::object get_yea_interval(py::object dtstr, py::object n);

py::object day_step_process(py::object frequency, py::object date_list, py::object securities,
                            py::object fields, py::object skip_paused, py::object fq, py::object bar_count,
                            py::object is_panel);
py::object generate_pd_data(py::object orgin_data, py::object show_fields);

py::object get_candle_stick_future(py::object securities, py::object end_date, py::object fre_step,
                                   py::object fields, py::object skip_paused, py::object fq,
                                   py::object bar_count, py::object is_panel);
py::object operate_index(py::object result_frame, py::object end_dt, py::object oneminute);
py::object minute_step_process(py::object securities, py::object fre_step, py::object fields,
                               py::object skip_paused, py::object fq, py::object end_date, py::object step,
                               py::object bar_count, py::object frequency, py::object is_panel);
py::object get_trade_minutes(py::object symbol, py::object start_date, py::object end_date, py::object count);

// `pd_Panel.from_dict(mapping, orient="minor")`
py::object minor_panel(py::handle mapping);

}  // namespace quillon::inquiry
