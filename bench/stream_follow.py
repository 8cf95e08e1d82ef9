#!/usr/bin/env python3
"""A dashboard's copy of the record list, kept up by the event stream alone, for count_check.sh.

Opens /api/stream of the server on 127.0.0.1:PORT, then fetches /api/data and applies every event on top of
it as the dashboard does: a `new` record is added (one that is already there changes nothing), one record
equal to each `replaced` one is removed, records older than `dropped_before` are dropped, and `reload`
fetches /api/data again. After the load and after every event it writes the copy's sums per assistant
("agent records input output cached", a line each) to SUMS_FILE, replacing it whole, until the stream ends
(the server stopped). The events that arrive while /api/data is fetched are applied after it.

    bench/stream_follow.py PORT SUMS_FILE
"""
import collections, http.client, json, os, sys

port, sums_file = int(sys.argv[1]), sys.argv[2]


def key(record):
    return tuple(record[member] for member in ("a", "m", "t", "i", "o", "c", "s", "p"))


def fetch_records():
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=300)
    connection.request("GET", "/api/data")
    records = json.loads(connection.getresponse().read())["records"]
    connection.close()
    return collections.Counter(key(record) for record in records)


def write_sums(copy):
    sums = {}
    for (agent, _, _, i, o, c, _, _), count in copy.items():
        s = sums.setdefault(agent, [0, 0, 0, 0])
        s[0] += count
        s[1] += i * count
        s[2] += o * count
        s[3] += c * count
    with open(sums_file + ".new", "w") as out:
        for agent in sorted(sums):
            print(agent, *sums[agent], file=out)
    os.replace(sums_file + ".new", sums_file)


def apply(copy, change):
    """Applies one event; False when it asks for the whole list again."""
    if change.get("reload") is True:
        return False
    if isinstance(change.get("dropped_before"), int):
        for record in [record for record in copy if record[2] < change["dropped_before"]]:
            del copy[record]
    for record in change.get("replaced", []):
        if copy[key(record)] > 0:
            copy[key(record)] -= 1
    for record in change["new"]:
        if copy[key(record)] == 0:
            copy[key(record)] = 1
    return True


stream = http.client.HTTPConnection("127.0.0.1", port, timeout=None)
stream.request("GET", "/api/stream")
events = stream.getresponse()
if events.status != 200:
    sys.exit(f"/api/stream answered {events.status}")
# The first event is read only once /api/data is in: events sent meanwhile wait in the socket.
copy = fetch_records()
write_sums(copy)
data = []
while line := events.readline():
    line = line.rstrip(b"\r\n")
    if line.startswith(b"data:"):
        data.append(line[5:].strip())
    elif not line and data:
        change = json.loads(b"\n".join(data))
        data = []
        if not apply(copy, change):
            copy = fetch_records()
        write_sums(copy)
