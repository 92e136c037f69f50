"""The main job: the whole system in one run, offline.

In a throw-away HOME it builds a small data root, answers queries over it
through the data source and the market-data facade, aggregates candles with
the research API, drives a futures and an options holding with real order and
trade records, and talks to the platform service, its quotation relay and the
local trading client, which are the loopback fakes of the test suite, started
and stopped here.

The package's modules are imported inside the steps: they read HOME, the
settings file and the service addresses when they load."""
import contextlib
import datetime
import logging
import os
import shutil
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests"))  # the fake services

STEPS = 7


class Report(object):
    """Numbered steps, and progress lines for long ones."""

    def __init__(self):
        self.started = time.monotonic()
        self.number = 0
        self.shown = {}

    def step(self, title):
        self.number += 1
        print("[%d/%d] %s" % (self.number, STEPS, title), flush=True)

    def line(self, text, *args):
        print("      " + (text % args if args else text), flush=True)

    def progress(self, label, done, total):
        """One line at each quarter of the way."""
        quarter = done * 4 // total
        if quarter > self.shown.get(label, 0):
            self.shown[label] = quarter
            self.line("%s: %d/%d", label, done, total)

    def done(self):
        print("done in %.1f s" % (time.monotonic() - self.started), flush=True)


def write_config(home):
    """~/.ovquant/config.yml: the data root lies in the throw-away HOME too."""
    os.makedirs(os.path.join(home, ".ovquant"))
    with open(os.path.join(home, ".ovquant", "config.yml"), "w", encoding="utf-8") as f:
        f.write("data:\n  path: %s\n" % os.path.join(home, "market"))


def settings(report, home):
    from quillon.mod.orvet import setting

    report.line("HOME      %s", home)
    report.line("config    data.path = %s", setting.confile.get("data.path"))
    report.line("INFO_PATH %s", setting.INFO_PATH)
    report.line("DATA_PATH %s", setting.DATA_PATH)


def data_root(report):
    report.step("the data root, through the store wrapper ovbcolz")
    from data_root import DAYS, DataRoot

    root = DataRoot(report.progress)
    root.build()
    report.line("calendar  %d trading days, %s to %s", len(DAYS), DAYS[0].date(), DAYS[-1].date())
    for data_set, symbol, rows in root.written:
        report.line("store     %-15s %-14s %5d rows", data_set, symbol, rows)
    return root


def feed_queries(report):
    report.step("QuickFeed and FeedGateway over the data root")
    from data_root import FUTURE, STOCK
    from quillon.mod.stock.data.feed_gateway import FeedGateway
    from quillon.mod.stock.data.quick_feed import QuickFeed

    feed = QuickFeed()
    gateway = FeedGateway(feed)
    day = datetime.datetime(2020, 1, 20)
    future = feed.instrument_dict[FUTURE]
    report.line("instruments         %s", ", ".join(sorted(feed.instrument_dict)))
    report.line("trading day before  %s: %s", day.date(), feed.get_pre_trade_date(day).date())
    bar = feed.get_bar(future, day, "1d")
    report.line("IF2002 daily bar    open %.1f high %.1f low %.1f close %.1f settle %.1f",
                bar["open"], bar["high"], bar["low"], bar["close"], bar["settle"])
    minutes = feed.get_trading_minutes_for(future, day)
    report.line("trading minutes     %d, %s to %s", len(minutes), min(minutes).time(), max(minutes).time())
    closes = gateway.history(FUTURE, 5, "1m", "close", day.replace(hour=10, minute=0))
    report.line("last 5 minutes      %s", ", ".join("%s %.1f" % (t.strftime("%H:%M"), v) for t, v in closes.items()))
    report.line("previous settle     %.1f", gateway.get_prev_settlement(FUTURE, day))
    mtss = feed.extra_bars("mtss", STOCK, ["fin_value", "sec_value"])
    report.line("reference table     mtss of %s, %d weeks, last fin_value %.4g", STOCK, len(mtss),
                mtss["fin_value"].iloc[-1])
    return feed, gateway


def research(report):
    report.step("research API: candles")
    from data_root import DAYS, FUTURE
    from quillon.mod.orvet.research import inquiry_api as general
    from quillon.mod.stock import inquiry_api as api

    fields = ["open", "high", "low", "close", "volume"]
    daily = api.get_price_future(FUTURE, "20200102", "20200123", "1d", fields)
    minutes = api.get_price_future(FUTURE, "20200123", "20200123 15:00:00", "1m", fields)
    report.line("get_price_future    %d daily and %d minute bars of %s from the stores", len(daily), len(minutes),
                FUTURE)
    # The research host's general bar tables take the bars read from the stores.
    general.set_trade_days(DAYS)
    general.set_bars(FUTURE, "d", daily)
    general.set_bars(FUTURE, "m", minutes)
    weeks = api.get_candle_stick_future(FUTURE, "20200123", "week", fields, bar_count=3)
    report.line("week candles (the last forming):")
    show_candles(report, weeks, "%Y-%m-%d")
    quarters = api.get_candle_stick_future(FUTURE, "20200123 10:17:00", "15m", fields, bar_count=3)
    report.line("15-minute candles to 10:17 (the last is the newest minute):")
    show_candles(report, quarters, "%H:%M")


def show_candles(report, frame, stamp):
    for t, row in frame.iterrows():
        report.line("  %-10s O %.1f H %.1f L %.1f C %.1f V %d", t.strftime(stamp), row["open"], row["high"],
                    row["low"], row["close"], row["volume"])


def holdings(report, feed, gateway):
    report.step("futures and options holdings, filled by real orders and trades")
    import engine
    from data_root import FUTURE, OPTION
    from ovquant.const import POSITION_EFFECT, SIDE
    from quillon.mod.stock.order import LimitOrder, Order
    from quillon.mod.stock.position_model.futures_holding import FuturesHolding
    from quillon.mod.stock.position_model.options_holding import OptionsHolding
    from quillon.mod.stock.trade import Trade

    day = datetime.datetime(2020, 1, 21)
    env = engine.environment(feed, gateway, day.replace(hour=10))

    def order_and_fill(obid, quantity, side, effect, price, commission):
        order = Order.__from_create__(obid, quantity, side, LimitOrder(price), effect)
        order.active()
        env.broker.orders.append(order)
        trade = Trade.__from_create__(order.order_id, price, quantity, side, effect, obid, commission, 0.0)
        order.fill(trade)
        return trade

    futures = FuturesHolding(FUTURE)
    futures.apply_trade(order_and_fill(FUTURE, 3, SIDE.BUY, POSITION_EFFECT.OPEN, 4150.0, 28.6))
    futures.apply_trade(order_and_fill(FUTURE, 1, SIDE.SELL, POSITION_EFFECT.CLOSE, 4162.0, 9.6))
    env.broker.orders.append(Order.__from_create__(FUTURE, 1, SIDE.SELL, LimitOrder(4180.0), POSITION_EFFECT.CLOSE))
    env.price_board.last[FUTURE] = 4158.4
    report.line("%-19s long %d, realized %.1f, margin %.1f, closable %d, previous settle %.1f", FUTURE,
                futures.long_amount, futures.buy_realized_pnl, futures.long_margin, futures.closable_buy_quantity,
                futures.prev_settle_price)

    options = OptionsHolding(OPTION)
    options.apply_trade(order_and_fill(OPTION, 5, SIDE.BUY, POSITION_EFFECT.OPEN, 0.118, 8.5))
    options.apply_trade(order_and_fill(OPTION, 2, SIDE.SELL, POSITION_EFFECT.CLOSE, 0.125, 3.4))
    env.price_board.last[OPTION] = env.price_board.open[OPTION] = 0.121
    options.update_last_price()
    report.line("%-19s long %d, market value %.1f, previous settle %.4f", OPTION, options.buy_quantity,
                options.buy_market_value, options.prev_settle_price)

    filled = sum(o.is_final() for o in env.broker.orders)
    report.line("orders              %d filled, %d open", filled, len(env.broker.orders) - filled)
    report.line("display rows:")
    for row in futures.output_json() + options.output_json():
        report.line("  %s %s %s x%d avg %.4g close %.4g pnl %.1f margin %.1f", row["asset_code"], row["pos_type"],
                    row["pos_direction"], row["pos_amount"], row["avg_price"], row["close_price"],
                    row["profit_and_loss"], row["margin"])

    # The evening: the day's settle from the store closes the day.
    env.calendar_dt = env.trading_dt = day.replace(hour=15, minute=30)
    futures.apply_settlement()
    report.line("after settlement    %s last price %.1f (the day's settle)", FUTURE, futures.last_price)
    env.del_instance()


def platform(report, root, service):
    report.step("platform service and quotation relay (loopback fake)")
    import numpy as np
    import pandas as pd
    from data_root import DAYS, FUTURE, FUTURE_NAME
    from fakes.quote_relay import QuoteRelay
    from quillon.mod.orvet import setting
    from quillon.mod.orvet.utils import ovrpc
    from quillon.mod.stock.data import live_gateway
    from quillon.mod.stock.data.quick_feed import QuickFeed

    today = DAYS[-1]
    service.answers["trading_dates"] = lambda kw: [str(d.date()) for d in DAYS
                                                   if kw["start_date"] <= str(d.date()) <= kw["end_date"]]
    # The relay serves today's daily bar of the contract.
    relay = QuoteRelay(table={("qrnhq-serv-ugf", "UGFF(%s)" % FUTURE): {
        "code": FUTURE, "name": FUTURE_NAME, "minute": [], "daily": [root.relay_bar(today)]}}).install(service)

    report.line("service             %s", ovrpc.ov_api.base_url)
    report.line("login               %s", ovrpc.ov_api.login("alice", "s3cret"))
    report.line("auth file mode      %s", oct(os.stat(os.path.join(setting.ROOT_PATH, "auth")).st_mode & 0o777))
    dates = ovrpc.ov_api.trading_dates(start_date="2020-01-20", end_date="2020-01-31")
    report.line("trading_dates       %s", ", ".join(dates))

    # Today's bar is not in the store yet: the real-time patch asks the relay.
    feed = QuickFeed()
    future = feed.instrument_dict[FUTURE]
    fields = ["trade_date", "close", "settle", "change", "pos_change", "open_interest"]
    stored = feed.history_bars(future, 3, "1d", fields, DAYS[-2].to_pydatetime())
    local = np.column_stack([stored[f] for f in fields]).astype("float64")
    day = str(today.date())
    patched = live_gateway.quotation_get_remote(future, day, day, local, "1d", fields)
    report.line("real-time patch     %d stored daily rows + %d from the relay (%d call, %d format faults)",
                len(local), len(patched) - len(local), len(relay.calls), len(relay.violations))
    for row in patched[-2:]:
        report.line("  %s close %.1f settle %.1f change %.1f pos_change %+d", pd.Timestamp(int(row[0])).date(),
                    row[1], row[2], row[3], row[4])
    ovrpc.ov_api.logout()
    report.line("requests seen       %s", ", ".join(request_name(r) for r in service.requests))


def request_name(request):
    """"login (refresh)" for the log-in endpoint, the method name for the others."""
    import json

    name = request.path.rsplit("/", 1)[-1]
    if name == "login":
        return "login (%s)" % json.loads(request.body).get("action")
    return name[len("sdk_"):] if name.startswith("sdk_") else name


def trading_client(report, fake):
    report.step("trading client: one TradeAPI query (loopback fake)")
    from quillon.mod.tradeapi.api import broker_app

    fake.reply_by_type({
        594177: {"result": {"Accounts": [{"AccountID": "8001", "TradeType": "0", "fund_token": "TK-8001-example"}]}},
        1202: {"result": {"Array": [
            {"SecurityID": "600000", "SecurityName": "浦发银行", "ActualAmt": 300, "FrozenQty": 0,
             "AvailableStockBalance": 300, "MarketValue": 3315.0, "CostPrice": 10.8, "MarketPrice": 11.05,
             "NetMoney": 0}]}},
    })
    report.line("trading client      %s:%s", os.environ["QUILLON_TRADING_CLIENT_HOST"],
                os.environ["QUILLON_TRADING_CLIENT_PORT"])
    api = broker_app.TradeAPI("8001")
    for symbol, position in api.positions.items():
        report.line("position            %s %s x%d, cost %.2f, pnl %.1f (%.2f%%)", symbol, position.name,
                    position.amount, position.cost_basis, position.pnl, position.profit_rate * 100)
    broker_app.TraderRPC._instance.close()


@contextlib.contextmanager
def services(report):
    """The platform service and the trading client on 127.0.0.1, reached
    through the settings the modules read when they load."""
    from fakes.platform import FakePlatform
    from fakes.trading_client import FakeTradingClient

    with FakePlatform(max_requests=50, lifetime=60.0) as service, FakeTradingClient(lifetime=60.0) as client:
        os.environ["QUILLON_URL"] = service.url
        os.environ["QUILLON_TRADING_CLIENT_HOST"] = "127.0.0.1"
        os.environ["QUILLON_TRADING_CLIENT_PORT"] = str(client.port)
        report.line("fakes     platform service %s, trading client 127.0.0.1:%d", service.url, client.port)
        yield service, client
    report.line("fakes stopped")


def main():
    report = Report()
    home = tempfile.mkdtemp(prefix="quillon-example-")
    os.environ["HOME"] = home
    # The engine logger stand-ins also feed `logging`: the output is ours alone.
    logging.getLogger().addHandler(logging.NullHandler())
    logging.getLogger().setLevel(logging.CRITICAL)
    try:
        report.step("settings in a throw-away HOME, and the loopback fakes")
        write_config(home)
        with services(report) as (service, client):
            settings(report, home)
            root = data_root(report)
            feed, gateway = feed_queries(report)
            research(report)
            holdings(report, feed, gateway)
            platform(report, root, service)
            trading_client(report, client)
    finally:
        shutil.rmtree(home, ignore_errors=True)
    report.done()


if __name__ == "__main__":
    main()
