"""Stand-in for the portfolio measures of task workers."""


class PortfolioMeasureSTOCK(object):
    """Measures of a stock portfolio from its daily total values."""

    def __init__(self):
        self.values = []

    def add(self, total_value):
        self.values.append(total_value)

    def total_return(self):
        if len(self.values) < 2 or not self.values[0]:
            return 0.0
        return self.values[-1] / self.values[0] - 1.0
