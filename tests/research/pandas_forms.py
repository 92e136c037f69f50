"""The day-step aggregation and the bar relabelling written plainly with
pandas, step by step as the functions are described: the peers the native
functions must agree with (tests) and are timed against (bench)."""
import datetime

import pandas as pd

FIRST, LAST = ("open",), ("close", "settle", "open_interest")
SUM, HIGHEST, LOWEST = ("volume", "turnover"), ("high",), ("low",)


def generate_pd_data(orgin_data, show_fields):
    if len(orgin_data) == 0:
        return pd.DataFrame()
    row = pd.DataFrame(index=[orgin_data.index[-1]])
    for name in show_fields:
        if name in FIRST:
            row[name] = orgin_data[name].iloc[0]
        elif name in LAST:
            row[name] = orgin_data[name].iloc[-1]
        elif name in SUM:
            row[name] = orgin_data[name].sum()
        elif name in HIGHEST:
            row[name] = orgin_data[name].max()
        elif name in LOWEST:
            row[name] = orgin_data[name].min()
    return row


def _between(frame, start, end):
    return frame[(frame.index >= pd.Timestamp(start)) & (frame.index <= pd.Timestamp(end))]


def day_step_process(date_list, securities, fields, bar_count, get_price, get_trade_days):
    all_pd_data = get_price(securities, date_list[-1][0], date_list[0][1], "1d", fields, False, "pre",
                            bar_count=0)
    count_enough = 0
    as_dict = isinstance(securities, list)
    date_dict = {} if as_dict else pd.DataFrame()

    def fold(frame, start, end):
        names = list(frame.columns) if fields is None else fields
        return generate_pd_data(_between(frame, start, end), names)

    for start, end, _ in date_list:
        if count_enough:
            continue
        if len(get_trade_days(start, end)) == 0:
            continue
        if as_dict:
            if not date_dict:
                for key in all_pd_data:
                    date_dict[key] = fold(all_pd_data[key], start, end)
            else:
                next_date_dict = {key: fold(all_pd_data[key], start, end) for key in all_pd_data}
                for key in date_dict:
                    date_dict[key] = pd.concat([next_date_dict[key], date_dict[key]])
                    if len(date_dict[key]) >= bar_count:
                        count_enough = 1
        else:
            row = fold(all_pd_data, start, end)
            if date_dict.empty:
                date_dict = row
            else:
                date_dict = pd.concat([row, date_dict])
                if len(date_dict) >= bar_count:
                    count_enough = 1
    return date_dict


def operate_index(result_frame, end_dt, oneminute=False):
    ward_new_index = []
    rows = len(result_frame)

    def closes(t):
        if not (t.hour == 14 and t.minute == 59):
            return False
        end = pd.Timestamp(end_dt)
        return end.hour != 14 and end.minute != 59

    def at(t, clock):
        return datetime.datetime.strptime(t.strftime("%Y-%m-%d " + clock), "%Y-%m-%d %H:%M:%S")

    for k, v in enumerate(result_frame.index):
        t = pd.Timestamp(v)
        last = k == rows - 1
        if oneminute:
            ward_new_index.append(v)
            if last and closes(t):
                ward_new_index.append(at(t, "15:00:00"))
        elif t.minute % 10 in (4, 9) and not last:
            if t.hour == 14 and t.minute == 59:
                ward_new_index.append(at(t, "15:00:00"))
            elif t.hour == 11 and t.minute == 29:
                ward_new_index.append(at(t, "11:30:00"))
            else:
                ward_new_index.append(t + datetime.timedelta(minutes=1))
        elif last and closes(t):
            ward_new_index.append(at(t, "15:00:00"))
        else:
            ward_new_index.append(v)
    if oneminute and len(ward_new_index) > rows and rows:
        return result_frame.reindex(ward_new_index, method="pad").iloc[1:]
    if ward_new_index:
        return result_frame.reindex(ward_new_index, method="pad")
    return result_frame
