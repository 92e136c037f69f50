// portfolio_tools: a fresh portfolio-measure object for a market code.
#include "common/pyhelp.hpp"

namespace {

// Looks a market code up in a module-level table and calls the class found there; a code outside
// the table raises KeyError.
quillon::ModuleScope scope;

py::object get_portfolio_measure(py::object market) {
    py::object table = scope["Market_Portfolio_Measure"];
    return table[market]();
}

}  // namespace

QUILLON_MODULE(portfolio_tools, m) {
    scope.bind(m);
    scope.import_relative(".PortfolioMeasureOV", {"PortfolioMeasureSTOCK"});

    py::object stock = m.attr("PortfolioMeasureSTOCK");
    py::dict table;
    // An explicit None has its own entry; leaving market out selects "STOCK" instead.
    table[py::none()] = stock;
    table["STOCK"] = stock;
    table["FUTURES"] = stock;
    table["STKFUS"] = stock;
    m.attr("Market_Portfolio_Measure") = table;

    m.def("get_portfolio_measure", &get_portfolio_measure, "market"_a = "STOCK");
}
