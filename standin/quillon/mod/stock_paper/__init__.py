def load_mod():
    from .mod import StockPaperMod

    return StockPaperMod()
