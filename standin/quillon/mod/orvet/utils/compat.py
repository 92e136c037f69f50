"""Stand-in for the package's compatibility helpers: a small panel of frames."""
import pandas as pd


class Panel(object):
    """Frames by item, all on one major axis (bar times) and one minor axis."""

    def __init__(self, frames):
        self._frames = dict(frames)

    @property
    def items(self):
        return list(self._frames)

    @property
    def major_axis(self):
        index = pd.Index([])
        for frame in self._frames.values():
            index = index.union(frame.index)
        return index

    @property
    def minor_axis(self):
        columns = []
        for frame in self._frames.values():
            columns.extend(c for c in frame.columns if c not in columns)
        return columns

    def __getitem__(self, item):
        return self._frames[item]

    def __len__(self):
        return len(self._frames)

    def __repr__(self):
        return "Panel(items=%r)" % (self.items,)


class pd_Panel(object):
    @staticmethod
    def from_dict(data, orient="items"):
        """`orient` "minor": each column of the frames becomes an item, a frame
        of bar times by key; "items": the frames are the items."""
        if orient != "minor":
            return Panel(data)
        fields = []
        for frame in data.values():
            fields.extend(c for c in frame.columns if c not in fields)
        return Panel({field: pd.DataFrame({key: frame[field] for key, frame in data.items()
                                           if field in frame.columns})
                      for field in fields})
