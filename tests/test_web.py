"""quarrin serve: its JSON API and media against the files recorded (tests/webfootage.py), range
requests, every way out of the served folders, who may start it where, and the login."""
import asyncio
import base64
import contextlib
import csv
import datetime
import hashlib
import http.client
import io
import json
import os
import re
import select
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.parse

import pytest

import quarrin
from quarrin import cli
import videos
import webfootage
from webfootage import Server
import parts

# The web view runs no compiled code of its own: nothing for the sanitizer session.
pytestmark = pytest.mark.not_in("asan")

parts.module("aiohttp", "quarrin serve needs the web extra")


def fetch(base, path, headers=None, method="GET", body=None):
    """(status, headers, body) of a request sent with `path` exactly as given."""
    where = urllib.parse.urlsplit(base)
    conn = http.client.HTTPConnection(where.hostname, where.port, timeout=60)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        r = conn.getresponse()
        return r.status, r.headers, r.read()
    finally:
        conn.close()


def api(server, path, **kwargs):
    status, _, body = fetch(server.base, path, **kwargs)
    assert status == 200, (path, status, body[:300])
    return json.loads(body)


def first_row_time(csv_path):
    with open(csv_path, newline="") as f:
        rows = list(csv.reader(f))
    return datetime.datetime.fromisoformat(rows[1][2])


def test_api_answers_from_the_files(served, footage):
    root = footage.root
    found = api(served, "/api/events?limit=1000")
    expected = quarrin.events(root)[::-1]   # newest first
    events = found["events"]
    assert found["total"] == len(events) == len(expected) >= 6
    assert [(e["camera"], e["start"], e["frames"], e["first_frame"], e["peak_area"]) for e in events] == \
        [(e.camera, e.start.isoformat(), e.frames, e.first_frame, round(e.peak_area)) for e in expected]
    for entry, event in zip(events, expected):
        video = root.parent / entry["file"]
        assert os.path.samefile(video, event.file)
        # The clip from the event's first frame: its time after the video's first row.
        url, _, at = entry["clip_url"].partition("#t=")
        assert url == "/media/" + urllib.parse.quote(entry["file"])
        assert float(at) == pytest.approx((event.start - first_row_time(str(video) + ".csv")).total_seconds())
        assert entry["playable"] == entry["file"].endswith(".mp4")
        assert api(served, "/api/events/" + entry["id"]) == entry
        status, headers, picture = fetch(served.base, entry["snapshot_url"])
        assert (status, headers["Content-Type"], picture[:2]) == (200, "image/jpeg", b"\xff\xd8")
    assert api(served, "/api/events?limit=1000&since=0001-01-01&until=9999-12-31") == found
    # Paging and filters.
    assert api(served, "/api/events?limit=2&offset=1")["events"] == events[1:3]
    yard = api(served, "/api/events?camera=yard")
    assert yard["events"] == [e for e in events if e["camera"] == "yard"] and yard["total"] == len(yard["events"])
    since = expected[1].end.isoformat()
    assert [e["id"] for e in api(served, "/api/events?" + urllib.parse.urlencode({"since": since}))["events"]] == \
        [e["id"] for e in events[:2]]
    # Cameras: the newest event and frame, today's events.
    cameras = api(served, "/api/cameras")
    assert [c["name"] for c in cameras] == ["door", "yard"]
    for c in cameras:
        newest = [e for e in events if e["camera"] == c["name"]][0]
        assert (c["last_event"]["id"], c["snapshot_url"]) == (newest["id"], newest["snapshot_url"])
        assert c["events_today"] == len(quarrin.events(root, c["name"], "today", "today"))
    # Recordings: each segment with its times, frames and URL.
    segments = quarrin.recordings(root)
    assert [(r["camera"], r["start"], r["end"], r["frames"]) for r in api(served, "/api/recordings")] == \
        [(s.camera, s.first.isoformat(), s.last.isoformat(), s.frames) for s in segments]
    for r in api(served, "/api/recordings?camera=door"):
        assert fetch(served.base, r["url"])[2] == open(root.parent / r["file"], "rb").read()


@pytest.mark.parametrize("path, status, host", [
    ("/api/events/0000000000000000-1", 404, None),
    ("/api/events/nonsense", 404, None),
    ("/api/events/ffffffffffffffff-1", 404, None),      # beyond the ids' 63 bits
    ("/api/events/0000000000000000-99999999999999999999", 404, None),
    ("/api/events/..%2f..%2fetc", 404, None),
    ("/api/events/0000000000000000-1/clip.mp4", 404, None),
    ("/api/events/nonsense/clip.mkv", 404, None),
    ("/events/0000000000000000-1", 404, None),
    ("/thumbs/0000000000000000-1.jpg", 404, None),
    ("/api/events?limit=0", 400, None),
    ("/api/events?limit=ten", 400, None),
    ("/api/events?limit=1000000", 400, None),
    ("/api/events?offset=-1", 400, None),
    ("/api/events?since=soon", 400, None),
    ("/api/events?since=2026-12-09&until=2026-12-08", 400, None),
    ("/api/recordings?until=2026-13-40", 400, None),
    ("/events?day=08-12-2026", 400, None),
    ("/timeline?zoom=week", 400, None),
    ("/timeline?zoom=hour&hour=24", 400, None),
    ("/timeline?zoom=5min&hour=3&minute=60", 400, None),
    ("/timeline?zoom=minute", 400, None),
    ("/timeline?zoom=15min&day=2026-12-08&hour=23&minute=59", 200, None),
    ("/fragments/cameras/nobody", 404, None),
    ("/api/events?limit=%EF%BC%95", 400, None),      # a fullwidth digit
    ("/events?page=%D9%A3", 400, None),              # an Arabic-Indic digit
    ("/events?day=9999-12-31", 400, None),
    ("/timeline?day=0001-01-01", 400, None),
    ("/timeline?day=9999-12-31&zoom=hour&hour=23", 400, None),
    ("/api/events?until=0001-01-01T00:00%2B05:00", 400, None),
    ("/api/events?since=0001-01-01", 200, None),     # from the start
    ("/api/events?until=9999-12-31", 200, None),     # to the end
    ("/api/events?since=0001-01-01T00:00%2B05:00&until=9999-12-31T23:59:59.999999", 200, None),
    ("/api/recordings?since=0001-01-01&until=9999-12-31", 200, None),
    ("/api/events?since=9999-12-31", 200, None),
    ("/events?day=0002-01-01", 200, None),
    # An open server answers only for a loopback host (not a name pointed at 127.0.0.1).
    ("/api/events", 421, "attacker.example:8080"),
    ("/", 421, "127.0.0.1.attacker.example"),
    ("/api/events", 200, "localhost:8080"),
    ("/api/events", 200, "[::1]:8080"),
    # Without a service: healthy with no camera, metrics of the view, no live pages.
    ("/healthz", 200, None),
    ("/metrics", 200, None),
    ("/live", 404, None),
    ("/api/cameras/door/disable", 405, None),
])
def test_refused_requests(served, path, status, host):
    assert fetch(served.base, path, headers={"Host": host} if host else {})[0] == status


def test_pages_mark_every_event(served, footage):
    events = api(served, "/api/events?limit=1000")["events"]
    days = sorted({e["start"][:10] for e in events})
    pages = {"/": events[:24]}
    for day in days:
        on_day = [e for e in events if e["start"][:10] <= day <= e["end"][:10]]
        # (all of them: another test may have opened one, which marks it reviewed)
        pages["/events?review=all&day=" + day] = pages["/timeline?day=" + day] = on_day
    for path, shown in pages.items():
        status, _, body = fetch(served.base, path)
        page = body.decode()
        assert status == 200 and '<meta name="viewport" content="width=device-width, initial-scale=1">' in page
        for e in shown:
            assert 'data-event-id="%s"' % e["id"] in page, (path, e["id"])
            if path.startswith("/timeline"):
                start = datetime.datetime.fromisoformat(e["start"])
                assert 'title="%s, %.1f s"' % (start.strftime("%H:%M:%S"), e["seconds"]) in page


# A window of the timeline: what it is called, and where its previous and next, its wider and
# its finer zoom lead (the finer one: the part holding the window's oldest event, or its start).
@pytest.mark.parametrize("query, shown, previous, following, wider, finer", [
    ("day=2020-02-28", "2020-02-28</span>", "day=2020-02-27", "day=2020-02-29", None,
     "day=2020-02-28&zoom=hour&hour=0"),
    ("day=2020-02-28&zoom=hour&hour=0", "00:00–00:59", "day=2020-02-27&zoom=hour&hour=23",
     "day=2020-02-28&zoom=hour&hour=1", "day=2020-02-28", "day=2020-02-28&zoom=15min&hour=0&minute=0"),
    ("day=2020-02-28&zoom=15min&hour=23&minute=59", "23:45–00:00", "day=2020-02-28&zoom=15min&hour=23&minute=30",
     "day=2020-02-29&zoom=15min&hour=0&minute=0", "day=2020-02-28&zoom=hour&hour=23",
     "day=2020-02-28&zoom=5min&hour=23&minute=45"),
    ("day=2020-02-29&zoom=5min&hour=0&minute=3", "00:00–00:05", "day=2020-02-28&zoom=5min&hour=23&minute=55",
     "day=2020-02-29&zoom=5min&hour=0&minute=5", "day=2020-02-29&zoom=15min&hour=0&minute=0", None),
    ("camera=door&day=2020-02-28&zoom=5min&hour=7&minute=10", "07:10–07:15",
     "camera=door&day=2020-02-28&zoom=5min&hour=7&minute=5", "camera=door&day=2020-02-28&zoom=5min&hour=7&minute=15",
     "camera=door&day=2020-02-28&zoom=15min&hour=7&minute=0", None),
])
def test_timeline_windows(served, query, shown, previous, following, wider, finer):
    import markupsafe

    status, _, body = fetch(served.base, "/timeline?" + query)
    page = body.decode()
    assert status == 200 and shown in page
    for rel, target in (("prev", previous), ("next", following)):
        assert '<a href="%s" rel="%s">' % (markupsafe.escape("/timeline?" + target), rel) in page
    for kind, target in (("zoom-out", wider), ("zoom-in", finer)):
        if target is None:
            assert '<span class="%s" aria-disabled="true">' % kind in page
        else:
            assert '<a class="%s" href="%s"' % (kind, markupsafe.escape("/timeline?" + target)) in page


@pytest.mark.parametrize("zoom", ["day", "hour", "15min", "5min"])
def test_each_zoom_marks_the_events_in_its_window(served, zoom):
    """Every event is marked, as a button named by its camera, start and length, in the window of
    each zoom that holds its start, and the ticks lead to the finer zoom."""
    events = api(served, "/api/events?limit=1000")["events"]
    size = {"day": 86400, "hour": 3600, "15min": 900, "5min": 300}[zoom]
    for e in events:
        start = datetime.datetime.fromisoformat(e["start"])
        midnight = datetime.datetime.combine(start.date(), datetime.time())
        first = midnight + datetime.timedelta(seconds=(start - midnight).total_seconds() // size * size)
        query = {"day": start.date().isoformat()}
        if zoom != "day":
            query.update(zoom=zoom, hour=first.hour, minute=first.minute)
        page = fetch(served.base, "/timeline?" + urllib.parse.urlencode(query))[2].decode()
        window = first, first + datetime.timedelta(seconds=size)
        inside = [x for x in events if datetime.datetime.fromisoformat(x["start"]) < window[1]
                  and datetime.datetime.fromisoformat(x["end"]) >= window[0]]
        assert sorted(x["id"] for x in inside) == sorted(set(re.findall(r'class="mark"[^>]*data-event-id="([^"]+)"',
                                                                        page)))
        assert 'aria-label="%s, %s, %.1f s"' % (e["camera"], start.strftime("%H:%M:%S"), e["seconds"]) in page
        if zoom != "5min":
            assert page.count('title="Zoom in here"') == {"day": 8, "hour": 4, "15min": 3}[zoom]


# What a person or a program is answered: a page of the site with a way back for a page, JSON for
# the API (also for a path that is none of its routes), the files as files.
@pytest.mark.parametrize("path, status, content_type, parts", [
    ("/nowhere", 404, "text/html", ["<h1>404: Not Found</h1>", '<a href="/">Back to the overview</a>',
                                    'rel="manifest"']),
    ("/events/0000000000000000-1", 404, "text/html", ["<h1>404: Not Found</h1>", "Back to the overview"]),
    ("/events?day=08-12-2026", 400, "text/html", ["<h1>400: Bad Request</h1>",
                                                  "day must be YYYY-MM-DD, not &#39;08-12-2026&#39;"]),
    ("/timeline?zoom=week", 400, "text/html", ["zoom is one of day, hour, 15min, 5min", "Back to the overview"]),
    ("/api/nowhere", 404, "application/json", ['{"error": "Not Found"}']),
    ("/api/events/nonsense", 404, "application/json", ['{"error": "no such event"}']),
    ("/api/events?limit=0", 400, "application/json", ['"error": "limit must be a whole number']),
    ("/media/cams/nothing.mp4", 404, "text/plain", ["404: Not Found"]),
    ("/static/nothing.css", 404, None, []),            # None: anything but a page
    ("/", 200, "text/html", ['<link rel="icon" href="/favicon.svg" type="image/svg+xml">',
                             '<link rel="manifest" href="/manifest.webmanifest">', 'name="theme-color"']),
    ("/fragments/cameras/door", 200, "text/html", ['<article class="camera" data-camera="door">', "<h2>door</h2>",
                                                   '<a href="/timeline?camera=door">Timeline</a>']),
    ("/fragments/cameras/nobody", 404, "text/plain", ["no camera 'nobody'"]),
    ("/storage", 200, "text/html", ['<a href="/storage" aria-current="page">Storage</a>',
                                    '<article class="store" data-camera="door">', "no budget", 'class="meter"']),
    ("/api/storage", 200, "application/json", ['"name":"door"', '"filesystems":[{"path":']),
    ("/events/at?camera=door&start=soon", 400, "text/html", ["expected a time such as 2026-12-09T10:56:03"]),
])
def test_what_each_kind_of_path_answers(served, path, status, content_type, parts):
    got, headers, body = fetch(served.base, path)
    text = body.decode("utf-8", "replace")
    shown = headers["Content-Type"].split(";")[0]
    assert (got, shown) == (status, content_type) if content_type else (got, shown != "text/html") == (status, True)
    assert all(p in text for p in parts), text[:600]


@pytest.mark.parametrize("shift, listed", [(0, True), (0.4, True), (3, False)])
def test_a_notifications_link_opens_its_event(served, shift, listed):
    # A notification names its event by camera and start (to the second): its page, or, for a time
    # no event of the camera began at (one still recorded), the timeline there.
    event = api(served, "/api/events?camera=door&limit=1")["events"][0]
    start = datetime.datetime.fromisoformat(event["start"]) + datetime.timedelta(seconds=shift)
    status, headers, _ = fetch(served.base, "/events/at?" + urllib.parse.urlencode(
        {"camera": "door", "start": start.isoformat(timespec="seconds")}))
    wanted = "/events/%s" % urllib.parse.quote(event["id"], safe="") if listed else "/timeline?" + urllib.parse.urlencode(
        {"camera": "door", "day": start.date().isoformat(), "zoom": "5min", "hour": start.hour, "minute": start.minute})
    assert (status, headers["Location"]) == (303, wanted)


def test_the_manifest_installs_the_view(served):
    """What a phone needs to put the view on its home screen, each icon there."""
    status, headers, body = fetch(served.base, "/manifest.webmanifest")
    made = json.loads(body)
    assert (status, headers["Content-Type"].split(";")[0]) == (200, "application/manifest+json")
    assert (made["name"], made["start_url"], made["display"], made["theme_color"]) == \
        ("quarrin", "/", "standalone", "#1d2330")
    sizes = set()
    for icon in made["icons"]:
        got, headers, picture = fetch(served.base, icon["src"])
        assert (got, headers["Content-Type"]) == (200, icon["type"]), icon
        if icon["type"] == "image/png":
            assert picture[:8] == b"\x89PNG\r\n\x1a\n"
            sizes.add(icon["sizes"])
            assert picture[16:24] == bytes.fromhex("%08x%08x" % tuple(map(int, icon["sizes"].split("x"))))
    assert {"192x192", "512x512"} <= sizes


def test_an_old_recording_opens_on_its_day(footage, tmp_path):
    """Footage recorded from files years ago: the overview points to its day and the timeline
    opens there, not on an empty today; with no events at all, today."""
    from quarrin.web.data import View

    years = 4 * 365 * 86400
    result = webfootage.record(str(tmp_path / "cams"), "porch", ".mp4", years, 0, str(tmp_path))
    day = result.events[0].start.date().isoformat()
    assert day < (datetime.date.today() - datetime.timedelta(days=1000)).isoformat()
    (tmp_path / "empty").mkdir()

    async def steps(client):
        ids = [e["id"] for e in (await (await client.get("/api/events")).json())["events"]]
        return ids, [await (await client.get(path)).text() for path in ("/", "/timeline", "/timeline?camera=porch",
                                                                       "/timeline?zoom=hour", "/timeline?zoom=5min")]
    ids, pages = in_process(View([tmp_path / "cams"]))(steps)
    assert 'Newest events on <a href="/events?day=%s">%s</a>: 2 events' % (day, day) in pages[0]
    assert '<a href="/timeline?day=%s">that day on the timeline</a>' % day in pages[0]
    for page in pages[1:]:   # a finer zoom: the part of the day that holds the newest event
        assert '<input type="date" name="day" value="%s">' % day in page
        assert 'data-event-id="%s"' % ids[0] in page and len(ids) == 2

    async def empty(client):
        return [await (await client.get(path)).text() for path in ("/", "/timeline")]
    pages = in_process(View([tmp_path / "empty"]))(empty)
    assert "Newest events on" not in pages[0]
    assert '<input type="date" name="day" value="%s">' % datetime.date.today() in pages[1]


@pytest.mark.parametrize("recorded, asked, how", [(".mp4", "mp4", "copied"), (".mp4", "mkv", "copied"),
                                                  (".avi", "mp4", "encoded")])
def test_an_event_downloaded_as_one_clip(served, footage, tmp_path, recorded, asked, how):
    parts.module("av", "a clip is made through PyAV")
    entry = next(e for e in api(served, "/api/events?limit=1000")["events"] if e["file"].endswith(recorded))
    status, headers, body = fetch(served.base, entry["download_url"].replace(".mp4", "." + asked))
    start, end = (datetime.datetime.fromisoformat(entry[k]) for k in ("start", "end"))
    name = "%s-%s.%s" % (entry["camera"], start.strftime("%Y-%m-%dT%H%M%S"), asked)
    assert (status, headers["Content-Type"], headers["Content-Disposition"]) == (
        200, "video/mp4" if asked == "mp4" else "video/x-matroska", 'attachment; filename="%s"' % name)
    clip = tmp_path / name
    clip.write_bytes(body)
    video = footage.root.parent / entry["file"]
    times = videos.row_times(str(video) + ".csv")
    codec, shown = videos.stream_times(clip)
    if how == "copied":   # from the keyframe before the event, the recording's own packets
        source, got = videos.packets_of(video), videos.packets_of(clip)
        at = source.index(got[0])
        assert got == source[at:at + len(got)] and got[0][1]
        covered = times[at:at + len(got)]
        assert covered[0] <= start and covered[-1] == end
    else:
        covered = [t for t in times if start <= t <= end]
    assert codec == "h264" and shown == pytest.approx([(t - covered[0]).total_seconds() for t in covered], abs=1e-3)
    page = fetch(served.base, "/events/" + entry["id"])[2].decode()
    assert 'href="%s" download>Download</a>' % entry["download_url"] in page


# --- media ----------------------------------------------------------------------------------

def a_recording(served, extension):
    return next(r for r in api(served, "/api/recordings") if r["url"].endswith(extension))


@pytest.mark.parametrize("extension, suffix, content_type", [
    (".mp4", "", "video/mp4"),
    (".avi", "", "video/x-msvideo"),
    (".mp4", ".csv", "text/csv; charset=utf-8"),
])
@pytest.mark.parametrize("asked, status, part", [
    (None, 200, slice(None)),
    ("bytes=0-99", 206, slice(0, 100)),
    ("bytes=100-", 206, slice(100, None)),
    ("bytes=-37", 206, slice(-37, None)),
    ("bytes=10-10", 206, slice(10, 11)),
    ("bytes=0-99,", 206, slice(0, 100)),          # a list may hold empty elements
    ("bytes=0-9, 5-20", 206, slice(0, 21)),       # overlapping ranges are sent as one
    ("bytes=999999999-, -0", 416, slice(0, 0)),
    ("bytes=-0", 416, slice(0, 0)),
    # Not valid, or of another unit: the header is ignored.
    ("items=0-5", 200, slice(None)),
    ("abc", 200, slice(None)),
    ("5", 200, slice(None)),
    ("bytes=100-50", 200, slice(None)),
    ("bytes= 0-99", 200, slice(None)),
    ("bytes=", 200, slice(None)),
    ("bytes=\uff11-2", 200, slice(None)),
])
def test_media_and_ranges(served, footage, extension, suffix, content_type, asked, status, part):
    r = a_recording(served, extension)
    data = open(footage.root.parent / (r["file"] + suffix), "rb").read()
    got, headers, body = fetch(served.base, r["url"] + suffix,
                               headers={"Range": asked.encode("utf-8").decode("latin-1")} if asked else {})
    assert (got, body, headers["X-Content-Type-Options"]) == (status, data[part], "nosniff")
    if status != 416:
        assert headers["Content-Type"] == content_type
    if status == 206:
        first = part.start if part.start is None or part.start >= 0 else len(data) + part.start
        assert headers["Content-Range"] == "bytes %d-%d/%d" % (first, first + len(body) - 1, len(data))


@pytest.mark.parametrize("validator, status", [
    ("etag", 206),
    ("date", 206),
    ("weak", 200),      # a weak ETag never names these very bytes
    ('"bogus"', 200),
    ("Thu, 01 Jan 2015 00:00:00 GMT", 200),
    ("yesterday", 200),
])
def test_ranges_only_of_the_same_file(served, validator, status):
    url = a_recording(served, ".mp4")["url"]
    _, whole, data = fetch(served.base, url)
    known = {"etag": whole["ETag"], "weak": "W/" + whole["ETag"], "date": whole["Last-Modified"]}
    got, _, body = fetch(served.base, url, headers={"Range": "bytes=5-9", "If-Range": known.get(validator, validator)})
    assert (got, body) == (status, data[5:10] if status == 206 else data)


@pytest.mark.parametrize("asked, pieces", [
    ("bytes=0-9,5000-5009,-5", [(0, 9), (5000, 5009), (-5, -1)]),
    ("bytes=5000-5009,0-9", [(5000, 5009), (0, 9)]),   # in the order asked
    ("bytes=" + ",".join("%d-%d" % (i * 1000, i * 1000) for i in range(40)), None),   # too many: the whole file
])
def test_several_ranges(served, footage, asked, pieces):
    r = a_recording(served, ".mp4")
    data = open(footage.root.parent / r["file"], "rb").read()
    status, headers, body = fetch(served.base, r["url"], headers={"Range": asked})
    if pieces is None:
        assert (status, body) == (200, data)
        return
    boundary = headers["Content-Type"].partition("multipart/byteranges; boundary=")[2].encode()
    expected = b"".join(b"--%s\r\nContent-Type: video/mp4\r\nContent-Range: bytes %d-%d/%d\r\n\r\n%s\r\n" % (
        boundary, a % len(data), b % len(data), len(data), data[a % len(data):b % len(data) + 1]) for a, b in pieces)
    assert (status, body) == (206, expected + b"--%s--\r\n" % boundary)


def test_a_file_cut_short_ends_its_download(served, footage):
    """A file truncated while it is sent ends the connection: never a client left waiting for the
    bytes promised."""
    folder = footage.root / "cut"
    folder.mkdir(exist_ok=True)
    video = folder / "long.mp4"
    with open(video, "wb") as f:
        f.truncate(256 << 20)
    where = urllib.parse.urlsplit(served.base)
    conn = http.client.HTTPConnection(where.hostname, where.port, timeout=15)
    try:
        conn.request("GET", "/media/cams/cut/long.mp4")
        r = conn.getresponse()
        assert (r.status, int(r.headers["Content-Length"])) == (200, 256 << 20)
        assert len(r.read(1 << 20)) == 1 << 20
        os.truncate(video, 2 << 20)
        with pytest.raises(http.client.IncompleteRead) as cut:
            r.read()
        assert len(cut.value.partial) < 255 << 20
    finally:
        conn.close()
        video.unlink()


@pytest.fixture(scope="module")
def traps(footage):
    """Files the server must never send: one beside the served folder, a link to it from inside, a
    file of another type, a compressed copy beside a video."""
    root = footage.root
    (root.parent / "secret.mp4").write_bytes(b"not for the web\n")
    link = root / "door" / "out.mp4"
    if not link.is_symlink():
        link.symlink_to(root.parent / "secret.mp4")
    (root / "notes.txt").write_text("not for the web\n")
    return root


@pytest.mark.parametrize("path", [
    "/media/cams/../secret.mp4",
    "/media/cams/%2e%2e/secret.mp4",
    "/media/cams/%2E%2E/secret.mp4",
    "/media/%2e%2e/secret.mp4",
    "/media/cams%2f..%2fsecret.mp4",
    "/media/cams/door/..%2f..%2f..%2fsecret.mp4",
    "/media/cams/./door/out.mp4",
    "/media/cams/door/out.mp4",
    "/media//etc/hostname.csv",
    "/media/cams//etc/hostname.csv",
    "/media/cams/.quarrin/index.sqlite",
    "/media/cams/.quarrin/index.sqlite-wal",
    "/media/cams/notes.txt",
    "/media/cams/door",
    "/media/cams/",
    "/media/secret.mp4",
    "/media/cams/door/missing.mp4",
])
def test_nothing_outside_is_served(served, traps, path):
    missing = fetch(served.base, "/media/cams/no-such-file.mp4")
    got = fetch(served.base, path)
    assert (got[0], got[2]) == (404, missing[2])


def test_a_compressed_copy_is_not_sent_instead(served, footage):
    r = a_recording(served, ".mp4")
    video = footage.root.parent / r["file"]
    gz = video.parent / (video.name + ".gz")
    gz.write_bytes(b"\x1f\x8b compressed")
    try:
        status, headers, body = fetch(served.base, r["url"], headers={"Accept-Encoding": "gzip, br"})
    finally:
        gz.unlink()
    assert (status, body, headers.get("Content-Encoding")) == (200, video.read_bytes(), None)


def in_process(view, guard=None):
    """An aiohttp test client of the view's application (real requests to 127.0.0.1), for a
    coroutine `steps(client)`; returns what it returns."""
    from aiohttp.test_utils import TestClient, TestServer

    from quarrin.web.app import make_app

    def run(steps):
        async def go():
            async with TestClient(TestServer(make_app(view, guard))) as client:
                return await steps(client)
        try:
            return asyncio.run(go())
        finally:
            view.close()
    return run


def test_links_to_deleted_files(footage, tmp_path):
    """A video and its pictures deleted (by hand, by a budget): no link leads to them."""
    from quarrin.web.data import View

    result = webfootage.record(str(tmp_path / "cams"), "porch", ".avi", 3600, 0, str(tmp_path))
    snapshots = [e.snapshot for e in result.events]
    for path in snapshots + [s.video for s in result.segments]:
        os.unlink(path)

    async def steps(client):
        events = (await (await client.get("/api/events")).json())["events"]
        pictures = [(await client.get(e["snapshot_url"])).content_type for e in events]
        clip = await client.get(events[0]["download_url"])
        pictures.append((clip.status, (await clip.json())["error"]))
        return events, await (await client.get("/api/recordings")).json(), pictures
    events, recordings, pictures = in_process(View([tmp_path / "cams"]))(steps)
    assert all(snapshots) and [(e["snapshot_url"], e["clip_url"]) for e in events] == \
        [("/thumbs/%s.jpg" % e["id"], None) for e in events] and pictures == ["image/svg+xml"] * 2 + [
        (404, "the video %s is gone (its timestamps CSV is left)" % result.segments[0].video)]
    assert [(r["url"], r["playable"]) for r in recordings] == [(None, False)]


def test_labels_shown_and_filtered(footage, tmp_path):
    """What a detector found: in each event's entry, on its card and its page, and as a filter of
    the API and of the events page (the labels listed offered as its choices)."""
    from quarrin.web.data import View

    result = webfootage.record(str(tmp_path / "cams"), "porch", ".avi", 3600, 0, str(tmp_path))
    with open(result.events_file, newline="") as f:
        listed = list(csv.DictReader(f))
    listed[0].update(label="person", score="0.8666", zones="drive;gate")
    with open(result.events_file, "w", newline="") as f:
        writer = csv.DictWriter(f, list(listed[0]))
        writer.writeheader()
        writer.writerows(listed)
    day = result.events[0].start.date().isoformat()
    asked = {"/api/events": [2, 1], "/api/events?label=person": [1], "/api/events?label=car": [],
             "/events?day=" + day: [2, 1], "/events?label=person&day=" + day: [1]}

    async def steps(client):
        got = {}
        for path in asked:
            response = await client.get(path)
            got[path] = await (response.json() if path.startswith("/api") else response.text())
        entries = got["/api/events"]["events"]
        got["page"] = await (await client.get("/events/" + entries[1]["id"])).text()
        got["timeline"] = await (await client.get("/timeline?day=" + day)).text()
        return got, entries
    got, entries = in_process(View([tmp_path / "cams"]))(steps)
    assert [(e["label"], e["score"], e["zones"]) for e in entries] == [("", None, []),
                                                                       ("person", 0.867, ["drive", "gate"])]
    ids = {e["event"]: e["id"] for e in entries}
    for path, numbers in asked.items():
        if path.startswith("/api"):
            assert [e["event"] for e in got[path]["events"]] == numbers and got[path]["total"] == len(numbers), path
        else:
            assert [n for n in (1, 2) if 'data-event-id="%s"' % ids[n] in got[path]] == sorted(numbers), path
            assert "<option selected>person</option>" in got[path] if "label=" in path else \
                "<option>person</option>" in got[path]
    assert got["/events?day=" + day].count('<span class="label">person 0.87</span>') == 1
    assert "<dt>Object</dt><dd>person, score 0.87</dd>" in got["page"] and "<dd>drive, gate</dd>" in got["page"]
    # On the timeline, the mark's title and name tell the label too.
    clock = datetime.datetime.fromisoformat(entries[1]["start"]).strftime("%H:%M:%S")
    assert 'title="%s, %.1f s, person" aria-label="porch, %s, %.1f s, person"' % (
        clock, entries[1]["seconds"], clock, entries[1]["seconds"]) in got["timeline"]


def test_serving_folders_given_as_paths(tmp_path):
    """quarrin.web.server.serve from Python, its folders given as pathlib paths: the line that says
    where it serves names them (it used to fail there, once listening)."""
    from quarrin.web import server

    app, view = server.application([tmp_path])
    lines = []

    async def serve():
        stopped = asyncio.get_running_loop().create_future()
        stopped.set_result(signal.SIGTERM)
        return await server.run(app, "127.0.0.1", 0, None, [tmp_path], lines.append, False, stopped)
    try:
        assert asyncio.run(serve()) == signal.SIGTERM
    finally:
        view.close()
    assert len(lines) == 1 and lines[0].startswith("Serving %s at http://127.0.0.1:" % tmp_path), lines


# --- connections ----------------------------------------------------------------------------

@contextlib.contextmanager
def listening(footage, **limits):
    """The view served in this process with `limits` (quarrin.web.connections.Limits), its loop
    on a thread of its own: yields (port, what it logged)."""
    from quarrin.web import connections
    from quarrin.web.app import CONNECTIONS, make_app
    from quarrin.web.data import View

    log, view, loop = io.StringIO(), View([footage.root]), asyncio.new_event_loop()
    app = make_app(view, local=True, limits=connections.Limits(**limits))
    listener = connections.Listener(app, app[CONNECTIONS], stream=log, lines=3, window=3600)
    port = loop.run_until_complete(listener.start("127.0.0.1", 0))
    thread = threading.Thread(target=loop.run_forever, daemon=True)
    thread.start()
    try:
        yield port, log
    finally:
        asyncio.run_coroutine_threadsafe(listener.stop(), loop).result(30)
        loop.call_soon_threadsafe(loop.stop)
        thread.join()
        loop.close()
        view.close()


def connect(port, source="127.0.0.1"):
    s = socket.socket()
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


@pytest.mark.parametrize("sent, trickle", [
    (b"", False),                                                          # nothing at all
    (b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow", True),                # a head never finished
    (b"GET /static/style.css HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", False),   # answered, then nothing
])
def test_connections_that_hold_nothing_are_let_go(footage, sent, trickle):
    with listening(footage, idle=1.0) as (port, _):
        s = connect(port)
        s.settimeout(0.3)
        s.sendall(sent)
        until, closed = time.monotonic() + 15, False
        while not closed and time.monotonic() < until:
            try:
                closed = s.recv(65536) == b""
            except socket.timeout:
                if trickle:
                    s.sendall(b"x")
            except OSError:
                closed = True
        s.close()
    assert closed


HELD = "held/long.mp4"


@pytest.mark.parametrize("held, asker, answer", [
    (["127.0.0.1 idle"] * 5, "127.0.0.1", 200),              # past its address's cap: its idle one goes
    (["127.0.0.%d idle" % i for i in range(2, 12)], "127.0.0.20", 200),   # past the total: the idle one goes
    (["127.0.0.1 busy"] * 3, "127.0.0.1", 503),              # all of its address's busy
    (["127.0.0.1 busy"] * 3 + ["127.0.0.1 idle"], "127.0.0.2", 200),
    (["127.0.0.%d busy" % i for i in range(2, 8)], "127.0.0.20", 503),    # all busy everywhere
])
def test_connection_caps(footage, held, asker, answer):
    (footage.root / HELD).parent.mkdir(exist_ok=True)
    with open(footage.root / HELD, "wb") as f:   # no bytes on disk: a hole
        f.truncate(256 << 20)
    with listening(footage, idle=30.0, per_address=3, total=6) as (port, _), contextlib.ExitStack() as crowd:
        for source, kind in (who.split() for who in held):
            s = crowd.enter_context(connect(port, source))
            if kind == "busy":   # a download that is not read
                s.sendall(b"GET /media/cams/%s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" % HELD.encode())
                assert s.recv(12) == b"HTTP/1.1 200"
        s = crowd.enter_context(connect(port, asker))
        if not select.select([s], [], [], 0.5)[0]:   # let in: nothing said yet
            s.sendall(b"GET /api/cameras HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
        s.settimeout(10)
        assert s.recv(12) == b"HTTP/1.1 %d" % answer


def test_faults_are_one_line_each(footage):
    with listening(footage) as (port, log):
        for _ in range(20):
            s = connect(port)
            s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nBad Header\r\n\r\n")
            s.settimeout(10)
            assert s.recv(12)[9:] == b"400"
            s.close()
    lines = log.getvalue().splitlines()
    assert len(lines) == 4 and all(x.startswith("quarrin serve: ") for x in lines), lines
    assert all(x.startswith("quarrin serve: Error handling request from 127.0.0.1: ") and "400" in x
               for x in lines[:3])
    assert lines[3] == "quarrin serve: 17 more like 'Error handling request from %s' in 3600 s, left out"


def test_a_crowd_of_idle_connections_leaves_room(footage):
    """With few files to open, a crowd of idle connections neither shuts anyone out nor fills the log."""
    server = Server(footage.root, "--listen", "127.0.0.1:0", files=128)
    crowd = []
    try:
        port = urllib.parse.urlsplit(server.base).port
        crowd = [connect(port, "127.0.0.%d" % (1 + i % 8)) for i in range(246)]
        answers = [fetch(server.base, path)[0] for path in ("/api/cameras", "/", "/api/events")]
    finally:
        for c in crowd:
            c.close()
        status, output = server.stop()
    assert answers == [200] * 3 and status == 143
    assert len(output) < 2000 and "Traceback" not in output, output[:2000]


# --- starting it ----------------------------------------------------------------------------

@pytest.mark.parametrize("args, message", [
    (["--listen", "0.0.0.0:8080"], "needs --password-file FILE"),
    (["--listen", ":8080"], "needs --password-file FILE"),
    (["--listen", "[::]:8080"], "needs --password-file FILE"),
    (["--listen", "127.0.0.1"], "give HOST:PORT"),
    (["--listen", "::1:8080"], "in brackets"),
    (["--password-file", "missing.txt"], "--password-file missing.txt: No such file"),
    (["--password-file", "bad.txt"], "line 2 is not user:password"),
    (["--tls-cert", "cert.pem"], "give both --tls-cert and --tls-key"),
    (["--hash-password"], "--hash-password takes no PATH"),
    (["missing"], "PATH missing: no such folder"),
])
def test_serve_refuses_to_start(tmp_path, capsys, args, message):
    os.chdir(tmp_path)
    os.mkdir("cams")
    with open("bad.txt", "w") as f:
        f.write("# viewers\nviewer\n")
    assert cli.main(["serve", "cams"] + args) == 2
    assert message in capsys.readouterr().err


def test_serve_without_the_extra(tmp_path):
    code = "import sys; sys.modules['aiohttp'] = None; from quarrin.cli import main; sys.exit(main(['serve', '.']))"
    r = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True)
    assert r.returncode == 2 and "pip install 'quarrin[web]'" in r.stderr


# --- the login ------------------------------------------------------------------------------

PASSWORD = "correct horse:battery"


@pytest.mark.parametrize("hashed", [True, False], ids=["hash", "plain"])
def test_login(footage, tmp_path, hashed):
    secret = PASSWORD
    if hashed:
        made = subprocess.run([sys.executable, "-m", "quarrin", "serve", "--hash-password"], input=PASSWORD + "\n",
                              capture_output=True, text=True)
        assert made.returncode == 0 and PASSWORD not in made.stdout
        secret, = made.stdout.splitlines()
    (tmp_path / "pw").write_text("viewer:%s\n" % secret)
    server = Server(footage.root, "--listen", "localhost:0", "--password-file", tmp_path / "pw")
    try:
        base = server.base
        event = quarrin.events(footage.root)[-1]
        video = "/media/cams/" + os.path.relpath(event.file, footage.root)
        # Without a login: the pages lead to the login form, the rest is refused, nothing shown.
        status, headers, _ = fetch(base, "/events?day=today")
        where = urllib.parse.urlsplit(headers["Location"])
        assert (status, where.path, urllib.parse.parse_qs(where.query)) == (303, "/login", {"next": ["/events?day=today"]})
        for path in ("/favicon.svg", "/manifest.webmanifest"):   # fetched by a browser before any login
            assert fetch(base, path)[0] == 200, path
        for path in ("/api/events", "/api/cameras", video, video + ".csv", "/thumbs/x.jpg", "/timeline",
                     "/fragments/cameras/door", "/api/storage", "/storage",
                     "/api/events/0000000000000000-1/clip.mp4"):
            status, headers, body = fetch(base, path, headers={"Accept": "application/json"} if "api" in path else {})
            assert status in (303, 401) and b"door" not in body and b"yard" not in body, path
        assert fetch(base, "/api/events")[1]["WWW-Authenticate"].startswith("Basic")

        def basic(password):
            return {"Authorization": "Basic " + base64.b64encode(("viewer:" + password).encode()).decode()}
        assert fetch(base, "/api/events", headers=basic("wrong"))[0] == 401
        assert fetch(base, "/api/events", headers=basic(PASSWORD))[0] == 200
        assert fetch(base, video, headers=dict(basic(PASSWORD), Range="bytes=0-9"))[0] == 206
        # The form: a wrong password stays on it; the right one sets the session cookie.
        form = {"Content-Type": "application/x-www-form-urlencoded"}

        def post(password, next="/timeline"):
            return fetch(base, "/login", method="POST", headers=form,
                         body=urllib.parse.urlencode({"user": "viewer", "password": password, "next": next}))
        status, _, body = post("wrong")
        assert status == 401 and b"Wrong user name or password" in body
        status, headers, _ = post(PASSWORD)
        cookie = headers["Set-Cookie"]
        assert (status, headers["Location"]) == (303, "/timeline")
        assert "HttpOnly" in cookie and "SameSite=Lax" in cookie and "Secure" not in cookie
        session = {"Cookie": cookie.split(";")[0]}
        status, _, page = fetch(base, "/", headers=session)
        assert status == 200 and b">Log out</button>" in page
        assert fetch(base, video, headers=session)[0] == 200
        # A forged or altered cookie is no login; a login leads nowhere but this site.
        name, _, value = session["Cookie"].partition("=")
        body, _, signature = value.rpartition(".")
        forged = base64.urlsafe_b64encode(b"99999999999:viewer").decode() + "." + signature
        altered = ("1" if signature[0] == "0" else "0") + signature[1:]
        for cookie in (name + "=" + body + "." + altered, name + "=" + forged):
            assert fetch(base, "/api/events", headers={"Cookie": cookie})[0] == 401
        assert post(PASSWORD, next="//elsewhere.example/")[1]["Location"] == "/"
    finally:
        status, output = server.stop(signal.SIGINT)
    assert status == 130 and PASSWORD not in output and "login required" in output


@pytest.mark.parametrize("target, location", [
    ("/timeline?day=2026-12-08", "/timeline?day=2026-12-08"),
    ("/%09/elsewhere.example/", "/%09/elsewhere.example/"),   # a path of this site, as written
    ("/\t/elsewhere.example/", "/"),
    ("/\n/elsewhere.example/", "/"),
    ("/\r/elsewhere.example/x", "/"),
    ("/\x00/elsewhere.example/", "/"),
    ("/\x85/elsewhere.example/", "/"),
    ("//elsewhere.example/", "/"),
    ("/\\elsewhere.example/", "/"),
    ("https://elsewhere.example/", "/"),
    ("elsewhere.example", "/"),
])
def test_a_login_goes_on_within_this_site(footage, target, location):
    import markupsafe

    from quarrin.web.auth import Logins
    from quarrin.web.data import View

    async def steps(client):
        form = await (await client.get("/login", params={"next": target})).text()
        answer = await client.post("/login", data={"user": "viewer", "password": "pw", "next": target},
                                   allow_redirects=False)
        return form, answer.status, answer.headers["Location"]
    form, status, where = in_process(View([footage.root]), Logins({"viewer": "pw"}))(steps)
    assert (status, where) == (303, location)
    assert 'name="next" value="%s"' % markupsafe.escape(location) in form


USUAL, STRONGER = (1 << 14, 8, 1), (1 << 15, 8, 1)


@pytest.mark.parametrize("strengths, user, paid", [
    # Each wrong login pays one scrypt, as strong as the strongest hash, whoever it names.
    ({"hashed": USUAL, "plain": None}, "nobody", USUAL),
    ({"hashed": USUAL, "plain": None}, "hashed", USUAL),
    ({"hashed": USUAL, "plain": None}, "plain", USUAL),
    ({"hashed": USUAL, "strong": STRONGER}, "nobody", STRONGER),
])
def test_wrong_logins_cost_the_same(monkeypatch, strengths, user, paid):
    from quarrin.web import auth

    guard = auth.Logins({name: auth.hash_password("pw", None, *x) if x else "pw" for name, x in strengths.items()})
    seen, scrypt = [], hashlib.scrypt
    monkeypatch.setattr(auth.hashlib, "scrypt", lambda pw, **kw: seen.append((kw["n"], kw["r"], kw["p"])) or scrypt(
        pw, **kw))
    assert (guard.check(user, "wrong"), seen) == (False, [paid])
    assert guard.check(user, "pw") == (user in strengths)


NEAR = ["127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.200"]


@pytest.mark.parametrize("addresses, waits", [
    (NEAR, [[], [0.5], [1.0], [2.0]]),                   # one neighbourhood: each failure doubles the wait
    (["127.0.0.1", "10.0.0.1", "192.168.7.1"], [[], [], []]),
    (["::ffff:127.0.0.1", "127.0.0.9"], [[], [0.5]]),
    (["2001:db8::1", "2001:db8::ffff:1", "2001:db8:0:1::1"], [[], [0.5], []]),
    # From everywhere together: so many at once, then each in its turn; a turn too far off is refused.
    (["10.%d.0.1" % i for i in range(23)] + ["10.99.0.1"], [[]] * 20 + [[3.0], [6.0], [9.0], 429]),
])
def test_wrong_logins_slow_down(addresses, waits):
    from quarrin.web import auth

    slept = []

    async def sleep(seconds):   # time stands still: every try comes at once
        slept.append(seconds)

    async def run():
        guard = auth.Logins({"viewer": "pw"}, clock=lambda: 1000.0, sleep=sleep)
        found = []
        for address in addresses:
            del slept[:]
            try:
                assert await guard.attempt(address, "viewer", "wrong") is False
            except auth.TooManyLogins as exc:
                found.append(429)
                assert exc.seconds == 12
                continue
            assert slept[-1] == auth.WRONG_SECONDS
            found.append(slept[:-1])
        return found
    assert asyncio.run(run()) == waits


def test_too_many_logins(footage, monkeypatch):
    from quarrin.web import auth
    from quarrin.web.data import View

    monkeypatch.setattr(auth, "TOTAL_BURST", 0)
    monkeypatch.setattr(auth, "TOTAL_WAIT", 1.0)

    async def steps(client):
        answers = [await client.post("/login", data={"user": "viewer", "password": "pw"}),
                   await client.get("/api/events", headers={"Authorization": "Basic dmlld2VyOnB3"})]
        return [(r.status, r.headers.get("Retry-After"), await r.text()) for r in answers]
    (form, retry, page), basic = in_process(View([footage.root]), auth.Logins({"viewer": "pw"}))(steps)
    assert (form, retry, basic[:2]) == (429, "3", (429, "3"))
    assert "Too many wrong logins lately: try again in 3 s" in page


def test_camera_sources_are_masked(footage):
    """What a camera provider (a running service) adds: its source is shown without its password,
    and its live view's URL, made of the camera's name as one path segment."""
    from aiohttp.test_utils import TestClient, TestServer

    from quarrin.web.app import make_app
    from quarrin.web.data import View

    class Provider:
        def cameras(self):
            return {"door": {"source": "rtsp://admin:hunter2@192.0.2.7/stream1", "state": "recording"},
                    "porch #2": {"source": "https://cam.example/snap?user=u&pwd=hunter2"}}

        def live(self, name):
            return None

    async def run():
        view = View([footage.root], cameras=Provider())
        async with TestClient(TestServer(make_app(view))) as client:
            cameras = await (await client.get("/api/cameras")).json()
            page = await (await client.get("/")).text()
        view.close()
        return cameras, page
    cameras, page = asyncio.run(run())
    sources = {c["name"]: (c.get("source"), c.get("live_url")) for c in cameras}
    assert sources == {"door": ("rtsp://admin:***@192.0.2.7/stream1", "/live/door.mjpg"),
                       "porch #2": ("https://cam.example/snap?user=u&pwd=***", "/live/porch%20%232.mjpg"),
                       "yard": (None, None)}
    assert "hunter2" not in page and "admin:***@192.0.2.7" in page


def test_recordings_belong_to_the_camera_whose_output_made_them(tmp_path):
    """Under a service, a file is its camera's whatever it is called: no camera is made up of the
    names the files share."""
    from quarrin.web.data import View

    same = tmp_path / "same"
    same.mkdir()
    for name, first in (("cam.avi", "2026-12-09T10:00:00"), ("cam_20261209.avi", "2026-12-09T11:00:00"),
                        ("stray.avi", "2026-12-09T09:00:00")):
        (same / name).write_bytes(b"")
        (same / (name + ".csv")).write_text("inframe,outframe,timestamp\n0,0,%s\n1,1,%s.5\n" % (first, first))

    class Service:
        def cameras(self):
            return {"door": {"state": "recording"}, "yard": {"state": "recording"}}

        def outputs(self):
            return {"door": str(same / "cam.avi"), "yard": str(same / "cam_%Y%m%d.avi")}

        def budgets(self):
            return {"door": {"keep_size": None, "keep_days": 3}, "yard": {"keep_size": None, "keep_days": None}}

        def storage(self):
            return {"max_size": None, "min_free": None}

    (same / "cam_20261209.events.csv").write_text("event\n")   # yard's by its output's names
    view = View([tmp_path], cameras=Service(), recheck=0)
    try:
        assert [(r["camera"], r["file"][-len("cam.avi"):]) for r in view.recordings(camera="door")] == [
            ("door", "cam.avi")]
        assert [r["file"].rsplit("/", 1)[1] for r in view.recordings(camera="yard")] == ["cam_20261209.avi"]
        assert [r["camera"] for r in view.recordings()] == ["stray", "door", "yard"]
        assert [(c["name"], c["last_frame"]) for c in view.cameras()] == [
            ("door", "2026-12-09T10:00:00.500000"), ("stray", "2026-12-09T09:00:00.500000"),
            ("yard", "2026-12-09T11:00:00.500000")]
    finally:
        view.close()

    async def storage(client):
        return (await client.get("/api/storage")).status, await (await client.get("/storage")).text(), \
            await (await client.get("/api/storage")).json()
    status, page, found = in_process(View([tmp_path], cameras=Service(), recheck=0))(storage)
    size = {n: os.path.getsize(same / n) + os.path.getsize(same / (n + ".csv")) for n in ("cam.avi", "stray.avi")}
    assert status == 200 and [(c["name"], c["segments"], c["bytes"], c["oldest"], c["days_left"])
                              for c in found["cameras"]] == [
        ("door", 1, size["cam.avi"], "2026-12-09T10:00:00", 3.0),
        ("stray", 1, size["stray.avi"], "2026-12-09T09:00:00", None),
        ("yard", 1, size["cam.avi"] + 6, "2026-12-09T11:00:00", None)]
    assert "about 3 days at this rate" in page and "no budget" in page


class Service:
    """A running service's camera provider, as the web view sees it: `states` by name; `fail` the
    OSError a switch meets."""

    def __init__(self, states, fail=None):
        self.states, self.fail = dict(states), fail

    def cameras(self):
        return {name: {"state": state, "last_error": None} for name, state in self.states.items()}

    def live(self, name):
        return None

    def _switch(self, name, state):
        if self.fail is not None:
            raise self.fail
        if name not in self.states:
            return None
        self.states[name] = state
        return {"name": name, "state": state}

    def disable(self, name):
        return self._switch(name, "disabled")

    def enable(self, name):
        return self._switch(name, "starting")

    def service(self):
        return {"uptime": 12.5, "running": sum(s != "disabled" for s in self.states.values())}

    def figures(self):
        return {name: {"state": state, "frames_read": 40, "frames_saved": 30, "fps": 9.5, "restarts": 2, "events": 3,
                       "last_frame_at": time.time() - 1 if state == "recording" else None, "output": os.devnull}
                for name, state in self.states.items()}


SAME = "http://127.0.0.1:{port}"


@pytest.mark.parametrize("path, headers, status, error", [
    ("/api/cameras/door/disable", {"Origin": SAME}, 200, None),
    ("/api/cameras/door/enable", {"Referer": SAME + "/live"}, 200, None),
    ("/api/cameras/door/disable", {}, 403, "does not come from a page of this site"),
    ("/api/cameras/door/disable", {"Origin": "http://attacker.example"}, 403, "Origin or Referer"),
    ("/api/cameras/door/disable", {"Origin": "null", "Referer": SAME}, 403, "Origin or Referer"),
    ("/api/cameras/door/disable", {"Origin": "https://127.0.0.1:{port}"}, 403, "Origin or Referer"),
    ("/api/cameras/door/disable", {"Origin": "http://127.0.0.1:1"}, 403, "Origin or Referer"),
    ("/api/cameras/door/disable", {"Origin": "http://attacker.example", "Referer": SAME}, 403, "Origin"),
    ("/api/cameras/door/disable", {"Referer": "http://127.0.0.1.attacker.example:{port}/"}, 403, "Origin"),
    # Behind a proxy on the usual ports: this host in either scheme, on its usual port only.
    ("/api/cameras/door/disable", {"Host": "cams.example", "Origin": "https://cams.example"}, 200, None),
    ("/api/cameras/door/disable", {"Host": "cams.example", "Referer": "http://cams.example/live"}, 200, None),
    ("/api/cameras/door/disable", {"Host": "cams.example", "Origin": "https://cams.example:8443"}, 403, "Origin"),
    ("/api/cameras/door/disable", {"Host": "cams.example", "Origin": "https://cams.example.attacker.example"}, 403,
     "Origin"),
    ("/api/cameras/nobody/disable", {"Origin": SAME}, 404, "no camera nobody"),
    ("/api/cameras/door/disable", {"Origin": SAME, "fail": True}, 409, "cannot disable camera door: Read-only"),
])
@pytest.mark.parametrize("provided", [True, False], ids=["service", "folders"])
def test_cameras_switched_only_from_this_site(footage, path, headers, status, error, provided):
    import errno

    from aiohttp.test_utils import TestClient, TestServer

    from quarrin.web.app import make_app
    from quarrin.web.data import View

    headers = dict(headers)
    service = Service({"door": "recording"}, OSError(errno.EROFS, "Read-only file system") if headers.pop(
        "fail", None) else None)

    async def run():
        view = View([footage.root], cameras=service if provided else None)
        try:
            async with TestClient(TestServer(make_app(view, local="Host" not in headers))) as client:
                sent = {k: v.format(port=client.port) for k, v in headers.items()}
                r = await client.post(path, headers=sent)
                return r.status, await r.json()
        finally:
            view.close()
    got, body = asyncio.run(run())
    if not provided and status != 403:   # without a service, no camera to switch
        status, error = 404, "under quarrin serve --config"
    assert got == status and (error in body["error"] if error else body["state"] in ("disabled", "starting")), body
    assert service.states["door"] == ("disabled" if (got, path) == (200, "/api/cameras/door/disable") else
                                      "starting" if got == 200 else "recording")


@pytest.mark.parametrize("states, status, failing", [
    ({"door": "recording", "yard": "recording"}, 200, []),
    ({"door": "recording", "yard": "disabled"}, 200, []),
    ({"door": "lost", "yard": "recording", "gate": "restarting"}, 503, ["door", "gate"]),
    ({"door": "starting", "yard": "stopped"}, 503, ["door", "yard"]),
])
def test_health_and_metrics_of_the_cameras(footage, states, status, failing):
    """/healthz: 503 naming the cameras that do not record (a disabled one does not count), and
    from loopback without the login that everything else needs; /metrics as Prometheus reads it."""
    from aiohttp.test_utils import TestClient, TestServer
    from prometheus_client.parser import text_string_to_metric_families

    from quarrin.web.app import make_app
    from quarrin.web.auth import Logins
    from quarrin.web.data import View

    async def run():
        view = View([footage.root], cameras=Service(states))
        try:
            async with TestClient(TestServer(make_app(view, Logins({"viewer": "pw"})))) as client:
                health = await client.get("/healthz")
                refused = [(await client.get(p, allow_redirects=False)).status for p in ("/metrics", "/live")]
                switch = await client.post("/api/cameras/door/disable", headers={"Origin": "http://127.0.0.1"})
                metrics = await client.get("/metrics", headers={"Authorization": "Basic dmlld2VyOnB3"})
                return (health.status, await health.json(), refused, (switch.status, await switch.json()),
                        metrics.headers["Content-Type"], await metrics.text())
        finally:
            view.close()
    got, health, refused, switch, content_type, text = asyncio.run(run())
    assert (got, health["ok"], health["not_recording"], health["cameras"]) == (status, not failing, failing, states)
    assert refused == [401, 303] and switch == (401, {"error": "a login is needed"})
    assert content_type.startswith("text/plain; version=0.0.4")
    samples = {(s.name, tuple(sorted(s.labels.items()))): s.value
               for family in text_string_to_metric_families(text) for s in family.samples}
    assert samples[("quarrin_uptime_seconds", ())] == 12.5
    assert samples[("quarrin_recorders_running", ())] == sum(s != "disabled" for s in states.values())
    for name, state in states.items():
        label = (("camera", name),)
        assert [samples[(m, label)] for m in ("quarrin_frames_read_total", "quarrin_frames_saved_total",
                                              "quarrin_restarts_total", "quarrin_events_total",
                                              "quarrin_frames_per_second")] == [40, 30, 2, 3, 9.5]
        assert samples[("quarrin_camera_state", (("camera", name), ("state", state)))] == 1
        assert sum(v for (m, labels), v in samples.items() if m == "quarrin_camera_state" and labels[0] == label[0]) == 1
        assert (("quarrin_seconds_since_last_frame", label) in samples) == (state == "recording")
    # The storage survey's figures, of the cameras that recorded.
    for name in ("door", "yard"):
        assert samples[("quarrin_disk_bytes", (("camera", name),))] > 0   # the survey's, not the fake outputs''
        assert samples[("quarrin_storage_oldest_seconds", (("camera", name),))] > 0
    sizes = {m: v for (m, labels), v in samples.items() if m.startswith("quarrin_filesystem_")}
    assert 0 < sizes["quarrin_filesystem_free_bytes"] <= sizes["quarrin_filesystem_size_bytes"]


# Segments of two cameras: (camera, days ago, bytes of the video); each CSV beside takes 10 more.
STORED = [("door", 9, 1000), ("door", 3, 3000), ("door", 1, 1000), ("door", 1, 1000), ("yard", 0, 500)]


@pytest.mark.parametrize("budgets, shared, door, yard", [
    ({}, None, None, None),
    # door writes 3010 and 2020 bytes on the two days it recorded this week: 2515 a day.
    ({"door": {"keep_size": 25150}}, None, 10.0, None),
    ({"door": {"keep_size": 25150, "keep_days": 4}, "yard": {"keep_days": 2}}, None, 4.0, 2.0),
    # One budget over both: 2515 + 510 bytes a day.
    ({}, {"max_size": 30250}, 10.0, 10.0),
    ({"yard": {"keep_size": 510}}, {"max_size": 30250}, 10.0, 1.0),
    ({}, {"min_free": 1 << 62}, 0.0, 0.0),   # no room left above the free space to keep
])
def test_storage_survey(tmp_path, budgets, shared, door, yard):
    from quarrin import storage

    now = datetime.datetime.combine(datetime.date.today(), datetime.time(12)).timestamp()
    segments = []
    for n, (camera, ago, size) in enumerate(STORED):
        video = tmp_path / camera / ("%s_%03d.mp4" % (camera, n))
        video.parent.mkdir(exist_ok=True)
        video.write_bytes(b"v" * size)
        (tmp_path / camera / (video.name + ".csv")).write_bytes(b"c" * 10)
        os.utime(video, (now - ago * 86400, now - ago * 86400))
        end = datetime.datetime.fromtimestamp(now - ago * 86400)
        segments.append((camera, str(video), end - datetime.timedelta(minutes=5), end))
    pictures = tmp_path / "door" / "door.events"
    pictures.mkdir()
    for name, size in (("0001.jpg", 200), ("0002.jpg", 300), ("notes.txt", 999)):
        (pictures / name).write_bytes(b"j" * size)
    (tmp_path / "door" / "door.events.csv").write_bytes(b"e" * 50)
    (tmp_path / ".quarrin").mkdir()
    (tmp_path / ".quarrin" / "old.events.csv").write_bytes(b"x" * 5000)   # the index's own: not footage
    found = storage.survey(segments, [(str(tmp_path), None)], cameras=["gate"], budgets=budgets, shared=shared,
                           now=now)
    c = {e["name"]: e for e in found["cameras"]}
    assert list(c) == ["door", "gate", "yard"]
    assert [(c[n]["bytes"], c[n]["segments"]) for n in c] == [(6040 + 550, 4), (0, 0), (510, 1)]
    assert [d["bytes"] for d in c["door"]["days"]] == [0, 0, 0, 3010, 0, 2020, 0]
    assert [d["bytes"] for d in c["yard"]["days"]] == [0] * 6 + [510]
    assert c["door"]["days"][-1]["day"] == datetime.date.today().isoformat() and c["door"]["per_day"] == 2515
    assert (c["door"]["oldest"], c["door"]["newest"]) == (segments[0][2].isoformat(), segments[3][3].isoformat())
    assert (c["door"]["days_left"], c["yard"]["days_left"], c["gate"]["days_left"]) == (door, yard, None)
    fs, = found["filesystems"]
    assert fs["cameras"] == ["door", "yard"] and 0 < fs["free"] <= fs["size"] and found["bytes"] == 7100


@pytest.mark.parametrize("address, loopback", [
    ("127.0.0.1", True), ("127.3.0.9", True), ("::1", True), ("::ffff:127.0.0.1", True),
    ("10.0.0.1", False), ("::ffff:10.0.0.1", False), ("2001:db8::1", False), ("", False), (None, False),
])
def test_healthz_without_a_login_only_from_this_machine(address, loopback):
    from quarrin.web import health

    assert health.is_loopback_address(address) is loopback


@pytest.fixture
def copied(footage, tmp_path):
    """A copy of the recordings, for tests that change them (without the index and marks)."""
    import shutil

    shutil.copytree(footage.root, tmp_path / "cams", ignore=shutil.ignore_patterns(".quarrin"))
    return tmp_path / "cams"


def events_of(client):
    async def get(**query):
        found = await (await client.get("/api/events", params=dict(query, limit="1000"))).json()
        return found["events"]
    return get


# Each change: (method, path ({id}: the newest event, {other}: the one before it), headers, body),
# what it answers, and the ids then (n: newest first) reviewed and kept, and left listed.
OTHER_SITE = {"Origin": "http://attacker.example"}
CHANGES = [
    ([("POST", "/api/events/{id}/review", {}, None)], [200], {0}, set(), None),
    # the same host under another port is another origin
    ([("POST", "/api/events/{id}/review", {"Origin": "http://127.0.0.1:1"}, None)], [403], set(), set(), None),
    ([("POST", "/api/events/{id}/review", {"Origin": "{own}"}, None)], [200], {0}, set(), None),
    ([("POST", "/api/events/{id}/review", {"Referer": "http://attacker.example/x"}, None)], [403], set(), set(), None),
    ([("POST", "/api/events/{id}/review", {"Origin": "null"}, None)], [403], set(), set(), None),
    ([("POST", "/api/events/0000000000000000-1/review", {}, None)], [404], set(), set(), None),
    ([("POST", "/api/events/review", {}, {"day": "{day}"})], [200], "day", set(), None),
    ([("POST", "/api/events/review", {}, {"camera": "yard"})], [200], "yard", set(), None),
    ([("POST", "/api/events/review", {}, {"colour": "red"})], [400], set(), set(), None),
    ([("POST", "/api/events/review", {}, [1])], [400], set(), set(), None),
    ([("POST", "/api/events/review", {}, {"day": "{day}", "since": "{day}"})], [400], set(), set(), None),
    ([("POST", "/api/events/review", OTHER_SITE, {})], [403], set(), set(), None),
    ([("POST", "/api/events/{id}/keep", {}, None), ("POST", "/api/events/{id}/keep", {}, None)], [200, 200],
     set(), {0}, None),
    ([("POST", "/api/events/{id}/keep", {}, None), ("DELETE", "/api/events/{id}/keep", {}, None)], [200, 200],
     set(), set(), None),
    ([("DELETE", "/api/events/{id}/keep", OTHER_SITE, None)], [403], set(), set(), None),
    ([("DELETE", "/api/events/0000000000000000-1/keep", {}, None)], [404], set(), set(), None),
    # deleting: refused while kept, done once unkept; the other events stay
    ([("POST", "/api/events/{id}/keep", {}, None), ("DELETE", "/api/events/{id}", {}, None)], [200, 409],
     set(), {0}, None),
    ([("POST", "/api/events/{id}/keep", {}, None), ("DELETE", "/api/events/{id}/keep", {}, None),
      ("DELETE", "/api/events/{id}", {}, None)], [200, 200, 200], set(), set(), "one gone"),
    ([("DELETE", "/api/events/{id}", {}, None), ("DELETE", "/api/events/{id}", {}, None)], [200, 404],
     set(), set(), "one gone"),
    ([("DELETE", "/api/events/{id}", OTHER_SITE, None)], [403], set(), set(), None),
    ([("DELETE", "/api/events/0000000000000000-1", {}, None)], [404], set(), set(), None),
]


@pytest.mark.parametrize("steps, statuses, reviewed, kept, deleted", CHANGES)
def test_review_keep_and_delete(copied, steps, statuses, reviewed, kept, deleted):
    from quarrin.web.data import View

    before = quarrin.events(copied)
    lists = {p: open(p, "rb").read() for p in glob_lists(copied)}

    async def run(client):
        events = events_of(client)
        listed = await events()
        target, own = listed[0], "http://%s:%d" % (client.server.host, client.server.port)
        day = target["start"][:10]
        answers = []
        for method, path, headers, body in steps:
            path = path.format(id=target["id"])
            headers = {k: v.format(own=own) for k, v in headers.items()}
            if isinstance(body, dict):
                body = {k: v.format(day=day) for k, v in body.items()}
            response = await client.request(method, path, headers=headers,
                                            data=None if body is None else json.dumps(body))
            answers.append((response.status, response.content_type, await response.json()))
        return listed, await events(), answers, day
    listed, after, answers, day = in_process(View([copied]))(run)
    assert [a[:2] for a in answers] == [(s, "application/json") for s in statuses], answers
    assert all("error" in a[2] for a in answers if a[0] != 200)
    if reviewed == "day":
        reviewed = {i for i, e in enumerate(listed) if e["start"][:10] == day}
    elif reviewed == "yard":
        reviewed = {i for i, e in enumerate(listed) if e["camera"] == "yard"}
    ids = {e["id"]: i for i, e in enumerate(listed)}
    if deleted:
        assert [e["id"] for e in after] == [e["id"] for e in listed[1:]]
        assert not os.path.exists(before[-1].snapshot) and all(os.path.exists(e.snapshot) for e in before[:-1])
        assert all(os.path.exists(e.file) for e in before)   # each video holds two events: none goes
        assert [e.event for e in quarrin.events(copied)] == [e.event for e in before[:-1]]
        changed = [p for p in lists if open(p, "rb").read() != lists[p]]
        assert len(changed) == 1 and os.path.dirname(changed[0]) == os.path.dirname(before[-1].file)
        old, new = (x.splitlines(keepends=True) for x in (lists[changed[0]], open(changed[0], "rb").read()))
        assert len(old) == len(new) and [a == b for a, b in zip(old, new)].count(False) == 1
        assert new[old.index(next(a for a, b in zip(old, new) if a != b))].startswith(b"deleted:")
    else:
        assert [e["id"] for e in after] == [e["id"] for e in listed]
        assert all(open(p, "rb").read() == data for p, data in lists.items())
    assert {ids[e["id"]] for e in after if e["reviewed"]} == reviewed
    assert {ids[e["id"]] for e in after if e["kept"]} == kept


def glob_lists(root):
    import glob

    return glob.glob(os.path.join(str(root), "**", "*.events*.csv"), recursive=True)


def test_deleting_an_events_own_clip(footage, tmp_path):
    """With --split events each event has a clip of its own: deleting the event removes it and its
    timestamps CSV, and nothing of the other event."""
    from quarrin.web.data import View

    source = webfootage.clip(str(tmp_path / "in.avi"), 0, time.time() - 600)
    result = quarrin.record(source, str(tmp_path / "cams" / "porch.mp4"), split="events", **webfootage.MOTION)
    assert len(result.events) == 2 and len({e.file for e in result.events}) == 2
    before = sorted(os.listdir(tmp_path / "cams"))

    async def run(client):
        newest = (await (await client.get("/api/events")).json())["events"][0]
        response = await client.delete("/api/events/" + newest["id"])
        return newest, response.status, await response.json()
    newest, status, answer = in_process(View([tmp_path / "cams"]))(run)
    gone = result.events[-1]
    assert status == 200 and sorted(answer["removed"]) == sorted(
        os.path.relpath(p, tmp_path) for p in (gone.file, gone.file + ".csv", gone.snapshot))
    assert sorted(set(os.listdir(tmp_path / "cams")) - {".quarrin"}) == sorted(set(before) - {
        os.path.basename(gone.file),
        os.path.basename(gone.file) + ".csv"})
    assert os.path.exists(result.events[0].file) and os.path.exists(result.events[0].snapshot)
    assert [e.event for e in quarrin.events(tmp_path / "cams")] == [result.events[0].event]


def write_events(path, starts):
    """An event list without videos: one event of 5 s at each start (ISO text)."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", newline="") as f:
        w = csv.writer(f)
        w.writerow(["event", "start", "end", "seconds", "first_frame", "last_frame", "frames", "peak_area", "file"])
        for n, start in enumerate(starts, 1):
            end = (datetime.datetime.fromisoformat(start) + datetime.timedelta(seconds=5)).isoformat()
            w.writerow([n, start, end, 5.0, n * 10, n * 10 + 4, 5, 100, "gone.avi"])


# (what is done first, the page, the events it shows by number, what it says)
PAGES = [
    (None, "/events", [3, 2], ['aria-current="page">2022-03-04 <small>(2)</small>', "<small>(1)</small>",
                               'value="2022-03-04"', 'data-unreviewed title="unreviewed events">3<']),
    (None, "/events?day=2022-03-01", [1], ["<option selected>unreviewed</option>"]),
    (None, "/events?review=kept", [], ["No kept events", 'value="2022-03-04"']),
    ("review 3", "/events", [2], ['data-unreviewed title="unreviewed events">2<']),
    ("review 3", "/events?review=reviewed", [3], ["<option selected>reviewed</option>", "Reviewed</button>"]),
    ("review 3", "/events?review=all", [3, 2], ['aria-pressed="false"']),
    ("keep 2", "/events?review=kept", [2], ['aria-pressed="true">Kept</button>']),
    ("open 3", "/events?review=reviewed", [3], []),
    (None, "/events?review=seen", None, ["review is one of unreviewed, reviewed, kept, all"]),
]


@pytest.mark.parametrize("first, path, shown, said", PAGES)
def test_the_events_page_by_review_state(tmp_path, first, path, shown, said):
    """Footage of long ago opens on its newest day, with the days that have events linked; the
    page shows the events of its review state (unreviewed by default), the count in the menu."""
    from quarrin.web.data import View

    write_events(tmp_path / "cams" / "old.events.csv", ["2022-03-01T10:00:00", "2022-03-04T09:00:00",
                                                        "2022-03-04T11:00:00"])

    async def run(client):
        ids = {e["event"]: e["id"] for e in (await (await client.get("/api/events")).json())["events"]}
        if first:
            what, number = first.split()
            await {"review": lambda i: client.post("/api/events/%s/review" % i),
                   "keep": lambda i: client.post("/api/events/%s/keep" % i),
                   "open": lambda i: client.get("/events/%s" % i)}[what](ids[int(number)])
        response = await client.get(path)
        return ids, response.status, await response.text()
    ids, status, page = in_process(View([tmp_path / "cams"]))(run)
    assert status == (200 if shown is not None else 400)
    if shown is not None:
        assert [n for n in (3, 2, 1) if 'data-event-id="%s"' % ids[n] in page] == shown
    for text in said:
        assert text in page, text


@pytest.mark.parametrize("sent, status", [({}, 401), ({"Authorization": "Basic " + base64.b64encode(
    b"ann:pw").decode()}, 200), ({"Authorization": "Basic " + base64.b64encode(b"ann:no").decode()}, 401)])
def test_changes_need_the_login(tmp_path, sent, status):
    from quarrin.web.auth import Logins
    from quarrin.web.data import View

    write_events(tmp_path / "cams" / "a.events.csv", ["2022-03-01T10:00:00"])
    with quarrin.index.Index(tmp_path / "cams") as index:
        id = index.events()[0].id

    async def run(client):
        answers = []
        for method, path in (("POST", "/api/events/%s/review"), ("POST", "/api/events/%s/keep"),
                             ("DELETE", "/api/events/%s/keep"), ("DELETE", "/api/events/%s")):
            answers.append((await client.request(method, path % id, headers=sent)).status)
        return answers
    assert in_process(View([tmp_path / "cams"]), Logins({"ann": "pw"}))(run) == [status] * 4
    assert len(quarrin.events(tmp_path / "cams")) == (0 if status == 200 else 1)


def test_a_list_being_recorded_is_not_rewritten(tmp_path):
    """A recording appends to its list as events end: while it holds the list, deleting one of
    its events is refused (a rename under it would lose the rows it writes next)."""
    from quarrin.listeners import eventlist
    from quarrin.results import Event

    start = datetime.datetime(2026, 12, 8, 10, 0, 0)
    listing = eventlist.EventList(str(tmp_path / "cam.events.csv"))
    for n in (1, 2):
        listing.add(Event(n, start + datetime.timedelta(minutes=n), start + datetime.timedelta(minutes=n, seconds=3),
                          3.0, n * 10, n * 10 + 29, 30, 500.0, str(tmp_path / "cam.avi"), None, "cam"))
    try:
        with pytest.raises(eventlist.ListBusy, match="being written by a recording"):
            eventlist.delete_row(listing.path, 1, start + datetime.timedelta(minutes=1))
    finally:
        listing.close()
    before = open(listing.path, "rb").read()
    os.chmod(listing.path, 0o640)
    assert eventlist.delete_row(listing.path, 1, start) is None           # another start: no such event
    assert eventlist.delete_row(listing.path, 1, start + datetime.timedelta(minutes=1))[0] == "1"
    after = open(listing.path, "rb").read()
    assert after.replace(b"deleted:1,", b"1,", 1) == before and os.stat(listing.path).st_mode & 0o777 == 0o640
    assert [row[0] for row in eventlist.read_list(listing.path)[1]] == ["2"]
    assert eventlist._listed_numbers(listing.path) == {1, 2}   # a repair adds no event of that number again


@pytest.mark.parametrize("snapshot", ["../outside.jpg", "link.jpg", "notes.txt", "own.jpg"])
def test_deleting_removes_only_its_own_picture(tmp_path, snapshot):
    """A list may name any file as an event's picture: only a picture below the served folders,
    itself and not a link out of them, is removed with the event."""
    from quarrin.web.data import View

    cams = tmp_path / "cams"
    cams.mkdir()
    for path in (tmp_path / "outside.jpg", cams / "notes.txt", cams / "own.jpg"):
        path.write_bytes(b"keep me")
    os.symlink(tmp_path / "outside.jpg", cams / "link.jpg")
    (cams / "a.events.csv").write_text("event,start,end,seconds,first_frame,last_frame,frames,peak_area,file,"
                                       "snapshot\n1,2022-03-01T10:00:00,2022-03-01T10:00:05,5.0,0,4,5,100,gone.avi,"
                                       "%s\n" % snapshot)

    async def run(client):
        id = (await (await client.get("/api/events")).json())["events"][0]["id"]
        response = await client.delete("/api/events/" + id)
        return response.status, await response.json()
    status, answer = in_process(View([cams]))(run)
    assert status == 200 and answer["removed"] == (["cams/own.jpg"] if snapshot == "own.jpg" else [])
    assert quarrin.events(cams) == [] and (tmp_path / "outside.jpg").exists() and (cams / "notes.txt").exists()
    assert os.path.lexists(cams / "link.jpg") and (cams / "own.jpg").exists() == (snapshot != "own.jpg")
