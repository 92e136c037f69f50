"""Options holding benchmark: per-fill and per-bar work.

Run: PYTHONPATH=build/python /usr/bin/python3 bench/bench_options_holding.py

Prints calls/second for 10,000 fills and for 100 holdings x 10,000 bars of
price updates with market_value, pnl and margin reads across the trading
phases, for the built module and, on a slice, for the same logic written in
plain Python (a reference kept in this file), and checks that both agree.
"""
import datetime
import math
import sys
import time

from ovquant.const import POSITION_EFFECT, SIDE
from ovquant.environment import Environment
from quillon.mod.stock.position_model.options_holding import OptionsHolding

NAN = float("nan")
MULTIPLIER = 10000
BARS_PER_DAY = 240


# ------------------------------------------------------------ engine fakes

class Instrument:
    def __init__(self, order_book_id):
        self.order_book_id = order_book_id
        self.contract_multiplier = MULTIPLIER
        self.expiry_date = datetime.datetime(2030, 1, 1)


class PriceBoard:
    price = 0.2

    def get_open_price(self, order_book_id):
        return self.price


class DataSource:
    settle = 0.21

    def get_pre_trade_date(self, dt):
        return dt - datetime.timedelta(days=1)

    def get_settle_price(self, instrument, date):
        return self.settle

    def get_pre_settle_price(self, instrument, date):
        return 0.2


class FeedGateway:
    def get_settle_price(self, order_book_id, date):
        return DataSource.settle


class Trade:
    __slots__ = ("side", "position_effect", "last_quantity", "last_price", "commission",
                 "transaction_cost")

    def __init__(self, side, effect, quantity, price):
        self.side, self.position_effect = side, effect
        self.last_quantity, self.last_price = quantity, price
        self.commission, self.transaction_cost = 1.5 * quantity, 1.7 * quantity


def make_env(ids):
    env = Environment()
    env.price_board, env.data_source, env.feed_gateway = PriceBoard(), DataSource(), FeedGateway()
    env.calendar_dt = env.trading_dt = datetime.datetime(2024, 3, 20, 10, 0)
    for i in ids:
        env.instruments[i] = Instrument(i)
    return env


# ------------------------------------------------------------ Python reference

class PyOptionsHolding:
    """The hot paths written in plain Python, for comparison only."""

    def __init__(self, order_book_id):
        self._order_book_id = order_book_id
        self._buy_old_holding_list, self._sell_old_holding_list = [], []
        self._buy_today_holding_list, self._sell_today_holding_list = [], []
        self._buy_avg_open_price = self._sell_avg_open_price = 0.0
        self._buy_transaction_cost = self._sell_transaction_cost = 0.0
        self._history_buy_holding_list, self._history_sell_holding_list = [], []
        self._is_settled = self._is_pre_before_trading = self._is_before_trading = False
        self._settle_price = self._last_price = NAN
        self._buy_realized_pnl_before_settle = self._sell_realized_pnl_before_settle = 0.0
        self._buy_realized_pnl = self._sell_realized_pnl = 0.0
        self._buy_avg_holding_price_before_settle = self._sell_avg_holding_price_before_settle = 0.0
        self._old_buy_pnl = self._old_sell_pnl = 0.0

    @property
    def contract_multiplier(self):
        return Environment.get_instance().get_instrument(self._order_book_id).contract_multiplier

    @property
    def last_price(self):
        env = Environment.get_instance()
        instrument = env.get_instrument(self._order_book_id)
        if self._is_settled:
            if self._settle_price == self._settle_price:
                return self._settle_price
            return env.data_source.get_settle_price(instrument, env.calendar_dt)
        if self._is_pre_before_trading:
            prev = env.data_source.get_pre_trade_date(env.calendar_dt)
            if self._last_price == self._last_price:
                return self._last_price
            return env.data_source.get_settle_price(instrument, prev)
        if self._is_before_trading:
            prev = env.data_source.get_pre_trade_date(env.calendar_dt)
            if self._settle_price == self._settle_price:
                return self._settle_price
            return env.data_source.get_settle_price(instrument, prev)
        if self._last_price == self._last_price:
            return self._last_price
        return env.price_board.get_open_price(self._order_book_id)

    def update_last_price(self):
        price = Environment.get_instance().price_board.get_open_price(self._order_book_id)
        if price == price:
            self._last_price = price

    def update_settle_price(self):
        env = Environment.get_instance()
        price = env.data_source.get_settle_price(env.get_instrument(self._order_book_id),
                                                 env.calendar_dt)
        if price == price:
            self._settle_price = price

    @property
    def buy_holding_list(self):
        return self._buy_old_holding_list + self._buy_today_holding_list

    @property
    def sell_holding_list(self):
        return self._sell_old_holding_list + self._sell_today_holding_list

    @property
    def _buy_holding_cost(self):
        return sum(p * q * self.contract_multiplier for p, q in self.buy_holding_list)

    @property
    def _sell_holding_cost(self):
        return sum(p * q * self.contract_multiplier for p, q in self.sell_holding_list)

    @property
    def margin(self):
        return self._buy_holding_cost + self._sell_holding_cost

    @property
    def buy_quantity(self):
        return (sum(q for p, q in self._buy_old_holding_list)
                + sum(q for p, q in self._buy_today_holding_list))

    @property
    def sell_quantity(self):
        return (sum(q for p, q in self._sell_old_holding_list)
                + sum(q for p, q in self._sell_today_holding_list))

    @property
    def buy_avg_holding_price(self):
        if self.buy_quantity == 0:
            return 0
        return self._buy_holding_cost / self.contract_multiplier / self.buy_quantity

    @property
    def sell_avg_holding_price(self):
        if self.sell_quantity == 0:
            return 0
        return self._sell_holding_cost / self.contract_multiplier / self.sell_quantity

    @property
    def buy_pnl(self):
        if self._is_settled:
            return self._old_buy_pnl
        return self._old_buy_pnl + self.buy_daily_pnl

    @property
    def sell_pnl(self):
        if self._is_settled:
            return self._old_sell_pnl
        return self._old_sell_pnl + self.sell_daily_pnl

    @property
    def buy_daily_pnl(self):
        avg = (self._buy_avg_holding_price_before_settle if self._is_settled
               else self.buy_avg_holding_price)
        realized = self._buy_realized_pnl_before_settle if self._is_settled else self._buy_realized_pnl
        return (self.last_price - avg) * self.buy_quantity * self.contract_multiplier + realized

    @property
    def sell_daily_pnl(self):
        avg = (self._sell_avg_holding_price_before_settle if self._is_settled
               else self.sell_avg_holding_price)
        realized = (self._sell_realized_pnl_before_settle if self._is_settled
                    else self._sell_realized_pnl)
        return (avg - self.last_price) * self.sell_quantity * self.contract_multiplier + realized

    @property
    def pnl(self):
        return self.buy_pnl + self.sell_pnl

    @property
    def market_value(self):
        return (self.buy_quantity - self.sell_quantity) * self.last_price * self.contract_multiplier

    def apply_trade(self, trade):
        env = Environment.get_instance()
        q = trade.last_quantity
        u = trade.commission / q
        buy = trade.side == SIDE.BUY
        side = "buy" if buy else "sell"
        if trade.position_effect == POSITION_EFFECT.OPEN:
            held = getattr(self, side + "_quantity")
            avg = getattr(self, "_%s_avg_open_price" % side)
            setattr(self, "_%s_avg_open_price" % side, (avg * held + q * trade.last_price) / (held + q))
            setattr(self, "_%s_transaction_cost" % side,
                    getattr(self, "_%s_transaction_cost" % side) + trade.transaction_cost)
            getattr(self, "_%s_today_holding_list" % side).insert(0, (trade.last_price, q))
            getattr(self, "_history_%s_holding_list" % side).insert(
                0, (trade.last_price, q, env.trading_dt, u))
            return -1 * (q * self.contract_multiplier * trade.last_price)
        closed = "sell" if buy else "buy"
        before = self.margin
        setattr(self, "_%s_transaction_cost" % closed,
                getattr(self, "_%s_transaction_cost" % closed) + trade.transaction_cost)
        realized = self._close_holding(trade, closed, buy)
        setattr(self, "_%s_realized_pnl" % closed, getattr(self, "_%s_realized_pnl" % closed) + realized)
        return before - self.margin

    def _close_holding(self, trade, closed, buy):
        left, realized = trade.last_quantity, 0
        sign = -1 if buy else 1
        old = getattr(self, "_%s_old_holding_list" % closed)
        if old:
            price, qty = old.pop()
            if qty > left:
                piece = left
                setattr(self, "_%s_old_holding_list" % closed, old + [(price, qty - left)])
            else:
                piece = qty
            left -= piece
            realized += sign * (trade.last_price - price) * piece * self.contract_multiplier
        today = getattr(self, "_%s_today_holding_list" % closed)
        while left > 0 and today:
            price, qty = today.pop()
            if qty > left:
                piece = left
                today.append((price, qty - left))
            else:
                piece = qty
            left -= piece
            realized += sign * (trade.last_price - price) * piece * self.contract_multiplier
        return realized

    def record_holding_price(self):
        self._buy_avg_holding_price_before_settle = self.buy_avg_holding_price
        self._sell_avg_holding_price_before_settle = self.sell_avg_holding_price

    def apply_settlement(self):
        self._buy_realized_pnl_before_settle = self._buy_realized_pnl
        self._sell_realized_pnl_before_settle = self._sell_realized_pnl
        self._old_buy_pnl += self.buy_daily_pnl
        self._old_sell_pnl += self.sell_daily_pnl
        env = Environment.get_instance()
        s = env.feed_gateway.get_settle_price(self._order_book_id, env.calendar_dt)
        self._buy_old_holding_list = [(s, self.buy_quantity)]
        self._sell_old_holding_list = [(s, self.sell_quantity)]
        self._buy_today_holding_list, self._sell_today_holding_list = [], []
        self._buy_realized_pnl = self._sell_realized_pnl = 0.0

    def start_pre_before_trading(self): self._is_pre_before_trading = True
    def end_pre_before_trading(self): self._is_pre_before_trading = False
    def start_before_trading(self): self._is_before_trading = True
    def end_before_trading(self): self._is_before_trading = False
    def start_settlement(self): self._is_settled = True
    def end_settlement(self): self._is_settled = False


# ------------------------------------------------------------ workloads

def fills(count):
    """Opening fills of both sides with closes against them."""
    out = []
    for k in range(count):
        side = SIDE.BUY if k % 2 == 0 else SIDE.SELL
        effect = POSITION_EFFECT.OPEN if k % 4 < 2 else POSITION_EFFECT.CLOSE
        out.append(Trade(side, effect, 1 + k % 3, 0.1 + (k % 17) * 0.01))
    return out


def run_fills(cls, trades):
    holding = cls("OPT0")
    start = time.perf_counter()
    for trade in trades:
        holding.apply_trade(trade)
        if len(holding._buy_today_holding_list) + len(holding._sell_today_holding_list) > 40:
            holding.record_holding_price()
            holding.start_settlement()
            holding.apply_settlement()
            holding.end_settlement()
    return time.perf_counter() - start, holding


def phase_of(bar):
    """The day's course: pre-before-trading, before-trading, trading, settled."""
    k = bar % BARS_PER_DAY
    if k == 0:
        return "pre"
    if k == 1:
        return "before"
    if k == BARS_PER_DAY - 1:
        return "settled"
    return "trading"


def run_bars(cls, holdings_count, bars):
    env = Environment.get_instance()
    holdings = []
    for i in range(holdings_count):
        h = cls("OPT%d" % i)
        h.apply_trade(Trade(SIDE.BUY, POSITION_EFFECT.OPEN, 3, 0.2))
        h.apply_trade(Trade(SIDE.SELL, POSITION_EFFECT.OPEN, 1, 0.25))
        holdings.append(h)
    board = env.price_board
    calls, total = 0, 0.0
    start = time.perf_counter()
    for bar in range(bars):
        board.price = 0.2 + (bar % 50) * 0.001
        phase = phase_of(bar)
        for h in holdings:
            if phase == "pre":
                h.end_settlement()
                h.start_pre_before_trading()
            elif phase == "before":
                h.end_pre_before_trading()
                h.start_before_trading()
            elif phase == "settled":
                h.record_holding_price()
                h.start_settlement()
                h.update_settle_price()
            else:
                h.end_before_trading()
                h.update_last_price()
            total += h.market_value + h.pnl + h.margin
            calls += 4
            if phase == "settled":
                h.apply_settlement()
    return time.perf_counter() - start, calls, total


def main():
    n_fills = 10_000
    holdings_count, bars = 100, 10_000
    ref_holdings, ref_bars = 10, 2_000
    make_env(["OPT%d" % i for i in range(holdings_count)])

    trades = fills(n_fills)
    t_cpp, h_cpp = run_fills(OptionsHolding, trades)
    t_py, h_py = run_fills(PyOptionsHolding, trades)
    same = all(math.isclose(getattr(h_cpp, f), getattr(h_py, f), rel_tol=1e-12, abs_tol=1e-9)
               for f in ["margin", "_buy_realized_pnl", "_sell_realized_pnl", "buy_quantity",
                         "sell_quantity", "_old_buy_pnl", "_old_sell_pnl"])
    print("fills: %d apply_trade calls" % n_fills)
    print("  C++    %12.0f calls/s" % (n_fills / t_cpp))
    print("  Python %12.0f calls/s  (x%.1f)  results agree: %s" % (n_fills / t_py, t_py / t_cpp, same))

    t_cpp, calls, _ = run_bars(OptionsHolding, holdings_count, bars)
    print("bars: %d holdings x %d bars, price update + market_value, pnl, margin reads"
          % (holdings_count, bars))
    print("  C++    %12.0f calls/s  (%d calls, %.1f s)" % (calls / t_cpp, calls, t_cpp))
    make_env(["OPT%d" % i for i in range(holdings_count)])
    t_c, c_c, total_c = run_bars(OptionsHolding, ref_holdings, ref_bars)
    make_env(["OPT%d" % i for i in range(holdings_count)])
    t_p, c_p, total_p = run_bars(PyOptionsHolding, ref_holdings, ref_bars)
    print("  slice of %d holdings x %d bars: C++ %.0f calls/s, Python %.0f calls/s (x%.1f); "
          "results agree: %s" % (ref_holdings, ref_bars, c_c / t_c, c_p / t_p,
                                 (c_c / t_c) / (c_p / t_p), math.isclose(total_c, total_p, rel_tol=1e-9)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
