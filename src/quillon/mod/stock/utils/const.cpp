// Trading vocabulary: bar and tick column lists, close-today variety codes and
// the position-effect enumeration.
#include "common/pyhelp.hpp"

#include <vector>

namespace {

using Names = std::vector<const char *>;

// The order here is the order of the Python list: to_list copies front to back and neither sorts
// nor removes repeats.
const Names kFuturesDaily = {
    "trade_date", "open", "high", "low", "close", "high_limit", "low_limit", "volume",
    "turnover", "change", "change1", "quote_rate", "open_interest", "avg_price", "settle",
    "prev_settle", "pos_change", "amp_rate", "prev_close", "main_contract", "buy_margin",
    "sell_margin", "flat_fee", "float_fee", "float_today", "d1_buy_margin", "d1_sell_margin",
    "d2_buy_margin", "d2_sell_margin", "d3_buy_margin", "d3_sell_margin"};
const Names kFuturesMinute = {"trade_date", "open", "high", "low", "close", "volume",
                              "turnover", "out_size", "in_size", "deal_cnt", "open_interest"};
// Keep "is_st" last. FUND_DAILY_FIELDS is this list cut by one from the end, so 17 names here give
// funds the first 16; a name appended after "is_st" would be dropped in its place.
const Names kStockDaily = {"trade_date", "open", "high", "low", "close", "volume",
                           "is_paused", "high_limit", "low_limit", "quote_rate", "turnover_rate",
                           "amp_rate", "factor", "avg_price", "prev_close", "turnover", "is_st"};
const Names kStockMinute = {"trade_date", "open", "high", "low", "close",
                            "volume", "turnover", "turnover_rate", "factor", "is_paused"};
const Names kStockTick = {"trade_date", "latest", "volume", "turnover", "quote_rate", "amp_rate",
                          "prev_close", "high_limit", "low_limit", "is_paused", "factor",
                          "turnover_rate"};
// Feeds both the daily and the minute repo lists, so a change here alters the two together.
const Names kRepo = {"trade_date", "open", "high", "low", "close",
                     "volume", "quote_rate", "factor", "prev_close", "turnover"};
// The date column is called "date" here, while the other lists in this file use "trade_date"; code
// that handles several kinds of bar must allow for both.
const Names kOptionDaily = {"date", "prev_settle", "open", "high", "low", "close",
                            "settle", "prev_close", "change", "change1", "quote_rate", "volume",
                            "turnover", "delta", "implied_volatility", "exercise_amount"};
const Names kOptionMinute = {"trade_date", "prev_close", "open", "high", "low", "close",
                             "avg_price", "quote_rate", "quote", "volume", "volume_num",
                             "turnover"};

// Every attribute is a list of its own, even where two hold the same names.
py::list to_list(const Names &names, size_t count = 0) {
    py::list out;
    // A count of 0 stands for the whole list, so it cannot ask for an empty one. A larger count
    // must not exceed names.size(), because the loop indexes without a bounds check.
    size_t n = count ? count : names.size();
    for (size_t i = 0; i < n; ++i) out.append(names[i]);
    return out;
}

}  // namespace

QUILLON_MODULE(const, m) {
    // A local scope is enough: CustomEnum is looked up once, at the end of this body, and no
    // function defined here needs it later.
    quillon::ModuleScope scope;
    scope.bind(m);
    scope.import_names("ovquant.const", {"CustomEnum"});

    m.attr("FUTURES_INDEX_SYMBOL") = py::list();
    m.attr("FUTURES_DAILY_FIELDS") = to_list(kFuturesDaily);
    m.attr("FUTURES_MINUTE_FIELDS") = to_list(kFuturesMinute);
    m.attr("STOCK_DAILY_FIELDS") = to_list(kStockDaily);
    m.attr("STOCK_MINUTE_FIELDS") = to_list(kStockMinute);
    m.attr("STOCK_TICK_FIELDS") = to_list(kStockTick);
    // Funds take the stock columns without the trailing "is_st".
    m.attr("FUND_DAILY_FIELDS") = to_list(kStockDaily, kStockDaily.size() - 1);
    m.attr("FUND_MINUTE_FIELDS") = to_list(kStockMinute);
    m.attr("FUND_TICK_FIELDS") = to_list(kStockTick);
    // The braces build a temporary vector that lives until to_list returns; the Python strings are
    // copies, so nothing refers to it afterwards.
    m.attr("CLOSE_TODAY_CODE") = to_list({"IF", "IC", "IH", "T", "TF", "TS", "IC", "IH"});
    m.attr("REPO_DAILY_FIELDS") = to_list(kRepo);
    m.attr("REPO_MINUTE_FIELDS") = to_list(kRepo);
    m.attr("OPTION_DAILY_FIELDS") = to_list(kOptionDaily);
    m.attr("OPTION_MINUTE_FIELDS") = to_list(kOptionMinute);

    // A vector of pairs keeps the members in the order they are written.
    std::vector<std::pair<std::string, py::object>> effects;
    // Each member's value is its own name as a string, so OPEN carries "OPEN".
    for (const char *n : {"OPEN", "CLOSE", "CLOSE_TODAY", "CLOSE_ONLY_TODAY"})
        effects.emplace_back(n, py::str(n));
    quillon::make_enum(m, scope["CustomEnum"], "POSITION_EFFECT", effects);
}
