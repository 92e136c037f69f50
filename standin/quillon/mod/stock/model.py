"""Stand-in for the package's stock model: instruments, instrument types and
cost styles."""
from enum import Enum


class INSTRUMENT_TYPE(Enum):
    CS = "CS"
    INDX = "INDX"
    ETF = "ETF"
    LOF = "LOF"
    FENJI_A = "FenjiA"
    FENJI_B = "FenjiB"
    FENJI_MU = "FenjiMu"
    PUBLIC_FUND = "PublicFund"
    REPO = "Repo"
    FUTURES = "futures"
    BOND_FUTURES = "BondFuture"
    OPTION = "option"


INST_TYPE_IN_STOCK_ACCOUNT = {
    INSTRUMENT_TYPE.CS, INSTRUMENT_TYPE.INDX, INSTRUMENT_TYPE.ETF, INSTRUMENT_TYPE.LOF,
    INSTRUMENT_TYPE.FENJI_A, INSTRUMENT_TYPE.FENJI_B, INSTRUMENT_TYPE.FENJI_MU,
    INSTRUMENT_TYPE.PUBLIC_FUND, INSTRUMENT_TYPE.REPO,
}
INST_TYPE_IN_FUTURE_ACCOUNT = {INSTRUMENT_TYPE.FUTURES, INSTRUMENT_TYPE.BOND_FUTURES}
INST_TYPE_IN_OPTION_ACCOUNT = {INSTRUMENT_TYPE.OPTION}


class Instrument(object):
    """An attribute bag: every keyword becomes an attribute; `enum_type` follows
    `type` unless given."""

    def __init__(self, **fields):
        self.__dict__.update(fields)
        if "enum_type" not in fields and "type" in fields:
            try:
                self.enum_type = INSTRUMENT_TYPE(fields["type"])
            except ValueError:
                self.enum_type = None

    def __repr__(self):
        return "Instrument(%r)" % (self.__dict__.get("order_book_id"),)

    def show_valid_fields(self):
        """The fields shown to research users: every public field given."""
        return {k: v for k, v in self.__dict__.items() if not k.startswith("_") and k != "enum_type"}


class _CostStyle(object):
    def __init__(self, symbol=None, type=None, values=None):
        self.symbol = symbol
        self.type = type
        self.values = dict(values or {})

    def __getitem__(self, key):
        return self.values[key]


class PerShare(_CostStyle):
    """Cost per share (or per contract)."""


class PerTrade(_CostStyle):
    """Cost charged per fill."""
