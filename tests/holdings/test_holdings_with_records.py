"""The holdings fed with the real order and trade records, as the engine does."""
from ovquant.const import POSITION_EFFECT, SIDE
from quillon.mod.stock.model import Instrument
from quillon.mod.stock.order import LimitOrder, Order
from quillon.mod.stock.position_model.futures_holding import FuturesHolding
from quillon.mod.stock.position_model.options_holding import OptionsHolding
from quillon.mod.stock.trade import Trade

from futures_fixtures import OBID, make_env


def fill(trade_id, price, quantity, side, effect, commission=0.0, tax=0.0):
    return Trade.__from_create__(trade_id, price, quantity, side, effect, OBID, commission, tax)


def test_futures_holding_takes_real_records():
    env = make_env(multiplier=10, margin_rate=0.25)
    env.price_board.prices[OBID] = 3020.0
    h = FuturesHolding(OBID)
    h.apply_trade(fill(1, 3000.0, 2, SIDE.BUY, POSITION_EFFECT.OPEN, commission=6.0, tax=1.0))
    h.apply_trade(fill(2, 3010.0, 1, SIDE.SELL, POSITION_EFFECT.CLOSE, commission=3.0))
    assert h.long_amount == 1 and h.short_amount == 0
    assert h.buy_realized_pnl == (3010.0 - 3000.0) * 10
    assert h.long_transaction_cost == 10.0
    assert h.long_margin == 3000.0 * 1 * 10 * 0.25  # on the remaining lot's cost

    env.broker.orders.append(
        Order.__from_create__(OBID, 1, SIDE.SELL, LimitOrder(3030.0), POSITION_EFFECT.CLOSE))
    env.broker.orders.append(
        Order.__from_create__(OBID, 4, SIDE.SELL, LimitOrder(3030.0), POSITION_EFFECT.OPEN))
    assert h.sell_close_order_quantity == 1 and h.closable_buy_quantity == 0
    assert h.sell_open_order_quantity == 4


def test_options_holding_takes_real_records():
    env = make_env()
    env.instruments[OBID] = Instrument(order_book_id=OBID, type="option", contract_multiplier=10000)
    env.price_board.get_open_price = lambda order_book_id: 0.15
    h = OptionsHolding(OBID)
    h.apply_trade(fill(1, 0.10, 2, SIDE.BUY, POSITION_EFFECT.OPEN, commission=4.0))
    h.apply_trade(fill(2, 0.20, 3, SIDE.BUY, POSITION_EFFECT.OPEN, commission=6.0))
    h.update_last_price()
    assert h._buy_today_holding_list == [(0.20, 3), (0.10, 2)]
    assert h._history_buy_holding_list[0][1:] == (3, env.trading_dt, 2.0)
    assert abs(h.buy_market_value - 0.15 * 5 * 10000) < 1e-6

    h.apply_trade(fill(3, 0.25, 2, SIDE.SELL, POSITION_EFFECT.CLOSE))
    assert h._buy_today_holding_list == [(0.20, 3)]
    assert abs(h._buy_realized_pnl - (0.25 - 0.10) * 2 * 10000) < 1e-6
