"""Live sources: a camera on 127.0.0.1 (tests/mjpeg_server.py) that drops, stalls and comes back;
time-named and time-split segments; the disk budget; a password that never shows."""
import csv
import datetime
import glob
import os
import re
import signal
import subprocess
import sys
import threading
import time

import pytest

import videos
from mjpeg_server import MjpegServer

PASSWORD = "hunter2-secret"


def quarrin(*args, timeout=120):
    return subprocess.run([sys.executable, "-m", "quarrin"] + [str(a) for a in args], capture_output=True,
                          text=True, timeout=timeout)


def rows(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def later(seconds, action):
    timer = threading.Timer(seconds, action)
    timer.daemon = True
    timer.start()
    return timer


def recording(folder, *args, then=None, after=1.0, stop=None):
    """Runs quarrin record ARGS; once its first video exists in `folder`, waits `after` seconds
    and calls then() (or sends it the signal `stop`). Returns the finished process."""
    proc = subprocess.Popen([sys.executable, "-m", "quarrin", "record"] + [str(a) for a in args],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if stop is not None:
        then = lambda: proc.send_signal(stop)  # noqa: E731
    deadline = time.monotonic() + 30
    while then is not None and not glob.glob(os.path.join(folder, "*.avi")) and time.monotonic() < deadline:
        time.sleep(0.05)
    if then is not None:
        later(after, then)
    out, err = proc.communicate(timeout=120)
    return subprocess.CompletedProcess(proc.args, proc.returncode, out, err)


def segments_consistent(folder):
    """Every video in `folder` holds as many frames as its CSV has rows; returns the row counts."""
    counts = []
    for video in sorted(glob.glob(os.path.join(folder, "*.avi"))):
        n = len(rows(video + ".csv"))
        assert len(videos.read_all(video)) == n, video
        counts.append(n)
    return counts


@pytest.mark.parametrize("fault, pipeline", [("drop", True), ("stall", False)], ids=["drop", "stall"])
def test_signal_lost_and_back(tmp_path, fault, pipeline):
    with MjpegServer(fps=10, moving=False) as cam:
        def go():
            cam.stop() if fault == "drop" else cam.stall(True)
            later(1.5, cam.start if fault == "drop" else lambda: cam.stall(False))
        proc = recording(tmp_path, cam.url, tmp_path / "cam.avi", "--duration", 5, "--stall", 0.5, "--reconnect", 10,
                         "--motion", *([] if pipeline else ["--no-pipeline"]), then=go)
    assert proc.returncode == 0, proc.stderr
    notices = [line.split(" at ")[0] for line in proc.stdout.splitlines() if line.startswith("Signal")]
    assert notices == ["Signal lost", "Signal back"]
    counts = segments_consistent(tmp_path)
    assert len(counts) == 2 and all(counts)
    # A still scene: each segment keeps only its reference frame, and the drop made no event.
    assert counts == [1, 1]
    assert rows(tmp_path / "cam.events.csv") == []


def test_gives_up_after_reconnect_seconds(tmp_path):
    cam = MjpegServer(fps=10).start()
    started = time.monotonic()
    proc = recording(tmp_path, cam.url, tmp_path / "cam.avi", "--stall", 0.5, "--reconnect", 2, then=cam.stop)
    assert proc.returncode == 1
    assert re.fullmatch(r"quarrin: error: %s lost at \S+, not back after 2 s\n" % re.escape(cam.url),
                        proc.stderr.splitlines()[-1] + "\n")
    assert time.monotonic() - started < 20
    assert segments_consistent(tmp_path)[0] > 0


def test_password_never_shows(tmp_path):
    with MjpegServer(fps=10, auth=("admin", PASSWORD)) as cam:
        url = cam.url.replace("http://", "http://admin:%s@" % PASSWORD) + "?token=" + PASSWORD
        proc = quarrin("record", url, tmp_path / "cam.avi", "--duration", 1.5, "--motion", "-v")
        wrong = quarrin("record", url.replace(PASSWORD, PASSWORD + "x"), tmp_path / "no.avi", "--open-timeout", 2)
        import quarrin as api

        seen = []
        result = api.record(url, tmp_path / "api.avi", duration=1.0, progress=lambda e: seen.append(repr(e)),
                            log=lambda line: seen.append(line))
    assert proc.returncode == 0, proc.stderr
    assert "http://admin:***@127.0.0.1" in proc.stdout  # -v shows the source, masked
    assert wrong.returncode == 1 and "admin:***@" in wrong.stderr
    shown = [proc.stdout, proc.stderr, wrong.stdout, wrong.stderr, repr(result), str(result.source)] + seen
    shown += [open(p, errors="replace").read() for p in glob.glob(str(tmp_path / "*.csv"))]
    assert not [text for text in shown if PASSWORD in text]


def test_strftime_names_and_segment_seconds(tmp_path):
    src = videos.moving_clip(tmp_path / "in.avi", 30)  # 3 s of input at 10 frames/s
    proc = quarrin("record", src, tmp_path / "out" / "%Y" / "o-%H%M%S.avi", "--segment-seconds", 1)
    assert proc.returncode == 0, proc.stderr
    made = sorted(glob.glob(str(tmp_path / "out" / "*" / "*.avi")))
    # Three segments of one second of input each; opened within the same wall-clock second, the
    # later names get a number instead of overwriting.
    assert [len(rows(v + ".csv")) for v in made] == [10, 10, 10]
    names = [os.path.basename(v) for v in made]
    assert all(re.fullmatch(r"o-\d{6}(_\d{3})?\.avi", n) for n in names) and len(set(names)) == 3
    assert os.path.basename(os.path.dirname(made[0])) == time.strftime("%Y")


def test_names_cross_a_second_boundary(tmp_path):
    with MjpegServer(fps=10) as cam:
        proc = quarrin("record", cam.url, tmp_path / "s-%H%M%S.avi", "--duration", 2.5, "--segment-seconds", 0.5)
    assert proc.returncode == 0, proc.stderr
    names = sorted(os.path.basename(v) for v in glob.glob(str(tmp_path / "*.avi")))
    stamps = {n[2:8] for n in names}
    assert len(names) >= 4 and len(stamps) >= 2  # several seconds, and two segments in some second
    assert any("_001" in n for n in names)
    segments_consistent(tmp_path)


def test_disk_budget_deletes_only_the_recordings_oldest_segments(tmp_path):
    folder = tmp_path / "cam"
    folder.mkdir()
    old = time.time() - 3600
    for name in ("o_900.avi", "o_900.avi.csv", "other.avi", "o.avi.bak", "notes.csv"):
        (folder / name).write_bytes(b"x" * 50000)
        os.utime(folder / name, (old, old))
    # Event lists of earlier runs, which named their videos from where they ran (cam/...), and of
    # this version (relative to the list): a list goes once none of its videos is left.
    for number, files in ((1, ["cam/o_900.avi"]), (2, ["cam/o_900.avi", "cam/other.avi"]), (3, ["other.avi"])):
        (folder / ("o.events_%03d.csv" % number)).write_text("event,file\n" + "".join("1,%s\n" % f for f in files))
    src = videos.moving_clip(tmp_path / "in.avi", 40, width=160, height=120)
    proc = quarrin("record", src, folder / "o.avi", "--segment-frames", 10, "--keep-size", "30K", "--motion",
                   "--after", 1)
    assert proc.returncode == 0, proc.stderr
    removed = [line.split()[1] for line in proc.stdout.splitlines() if line.startswith("Removed")]
    assert removed[:2] == [str(folder / "o_900.avi"), str(folder / "o_900.avi.csv")]
    assert str(folder / "o.events_001.csv") in removed and len(removed) == len(set(removed))
    left = sorted(os.listdir(folder))
    assert {"other.avi", "o.avi.bak", "notes.csv", "o.events_002.csv", "o.events_003.csv"} <= set(left)
    mine = [n for n in left if re.fullmatch(r"o_\d+\.avi", n)]
    assert mine[-1] == "o_003.avi" and all(n + ".csv" in left for n in mine)   # the newest is kept
    total = sum(os.path.getsize(folder / n) + os.path.getsize(folder / (n + ".csv")) for n in mine)
    assert total <= 30 * 1024 or mine == ["o_003.avi"]
    assert len(removed) == 3 + 2 * (4 - len(mine)) and len(mine) < 4
    # The recording's own list stays, naming its videos beside it, removed ones included.
    assert [e["file"] for e in rows(folder / "o.events.csv")] == ["o_000.avi"]
    assert sum(line.endswith("removed (disk budget)") for line in proc.stdout.splitlines()) == 4 - len(mine)


def test_disk_budget_on_a_live_recording_stopped_by_sigterm(tmp_path):
    """The budget deletes the recording's own finished segments as it goes; the recording still
    ends as it would without one."""
    with MjpegServer(fps=10) as cam:
        proc = recording(tmp_path, cam.url, tmp_path / "door.avi", "--segment-seconds", 0.5, "--keep-size", "20K",
                         "--motion", stop=signal.SIGTERM, after=3.0)
    assert proc.returncode == 143, proc.stderr
    assert proc.stderr.splitlines()[-1] == "quarrin: terminated; the files above are complete"
    out = proc.stdout.splitlines()
    removed = [line.split()[1] for line in out if line.startswith("Removed")]
    files = [line.split() for line in out if line.startswith(str(tmp_path))]
    gone = [f[0] for f in files if " ".join(f[-3:]) == "removed (disk budget)"]
    assert gone and removed == [name for video in gone for name in (video, video + ".csv")]  # each once, in order
    kept = sorted(f[0] for f in files if f[0] not in gone)
    assert kept == sorted(glob.glob(str(tmp_path / "door*.avi"))) and segments_consistent(tmp_path)
    # Its event list was never deleted while it was written: it holds every event.
    events = [line for line in out if line.startswith("Event ")]
    assert len(rows(tmp_path / "door.events.csv")) == len(events)


# OUTPUT; names a recording into it may have written, which the budget deletes; names it cannot
# have written, which stay (None: the budget refuses OUTPUT before recording).
BUDGET_PATTERNS = [
    ("cams/o.avi", ["cams/o_900.avi", "cams/o_1000.avi"], ["cams/o_0001.avi", "cams/o_01.avi", "cams/other.avi",
                                                          "cams/o.avi.bak", "o_901.avi"]),
    # Text fields match only what the locale writes for them.
    ("cams/%b/door-%d.avi", ["cams/Jan/door-05.avi", "cams/Dec/door-31_002.avi"],
     ["cams/saved/door-08.avi", "cams/Jan/door-5.avi", "cams/Jan/door-05_000.avi", "cams/jan/door-05.avi"]),
    ("cams/door-%I%p.avi", ["cams/door-07PM.avi"], ["cams/door-07XM.avi", "cams/door-13PM.avi", "cams/door-07pm.avi"]),
    # Fields without padding, and fields that write a slash (folders).
    ("cams/door-%-d-%-H.avi", ["cams/door-5-7.avi", "cams/door-31-23_001.avi"],
     ["cams/door-05-07.avi", "cams/door-5-24.avi"]),
    ("cams/%D/door.avi", ["cams/01/31/26/door.avi"], ["cams/13/01/26/door.avi", "cams/01/31/door.avi"]),
    ("cams/%x-%T.avi", ["cams/12/08/26-10:15:00.avi"], ["cams/12/08/26-10:15.avi", "cams/12/08/2026-10:15:00.avi"]),
    # Today's name is taken: the first segment is numbered, the next takes it once the budget has
    # removed the earlier file.
    ("cams/day-%Y%m%d.avi", [time.strftime("cams/day-%Y%m%d.avi")], ["cams/day-%Y%m%d.avi"]),
    ("cams/%H.%M", None, ["cams/10.15"]),          # a field in the extension
    ("cams/door-%10Y.avi", None, []),              # a width on the year
]


@pytest.mark.parametrize("output, mine, others", BUDGET_PATTERNS, ids=[p[0] for p in BUDGET_PATTERNS])
def test_budget_deletes_only_names_the_output_can_have(tmp_path, output, mine, others):
    import quarrin as api

    src = videos.moving_clip(tmp_path / "in.avi", 5)
    old = time.time() - 3600
    for name in (mine or []) + others:
        for path in (tmp_path / name, tmp_path / (name + ".csv")):
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_bytes(b"x" * 1000)
            os.utime(path, (old, old))
    if mine is None:
        with pytest.raises(api.UsageError, match=r"^output=.*: the disk budget \(--keep-size\) cannot tell its files"):
            api.record(src, tmp_path / output, keep_size=1)
        return
    told = []
    r = api.record(src, tmp_path / output, keep_size=1, segment_frames=2, notify=told.append)
    removed = [line.split()[1] for line in told]
    # Each earlier segment of its own goes too: the budget knows every name the recording gives.
    expected = [str(tmp_path / name) for name in mine] + [s.video for s in r.segments[:-1]]
    assert sorted(removed) == sorted(video + csv for video in expected for csv in ("", ".csv"))
    assert [s.removed for s in r.segments] == [True] * (len(r.segments) - 1) + [False]
    assert os.path.exists(r.segments[-1].video) and all((tmp_path / name).exists() for name in others)


FIELDS = ["%Y", "%y", "%-y", "%_y", "%m", "%-m", "%d", "%-d", "%e", "%H", "%-H", "%I", "%l", "%M", "%S", "%j", "%b",
          "%B", "%^b", "%a", "%A", "%p", "%P", "%Z", "%z", "%D", "%F", "%T", "%R", "%x", "%X", "%c", "%r", "%G", "%g",
          "%V", "%U", "%u", "%s", "%%", "%_d", "%0e"]


def test_budget_pattern_matches_every_name_and_no_other():
    """Every name strftime and the numbering give an OUTPUT matches its pattern; a name with text
    where a field can write none does not."""
    from hypothesis import assume, given, settings, strategies as st

    from quarrin import layout

    pieces = st.lists(st.one_of(st.sampled_from(FIELDS), st.sampled_from(["-", "_", "door", "/", " "])), min_size=1,
                      max_size=6)

    @settings(max_examples=150, deadline=None)
    @given(pieces, st.datetimes(min_value=datetime.datetime(2000, 1, 1), max_value=datetime.datetime(2099, 12, 31)),
           st.integers(0, 2000), st.data())
    def check(parts, when, number, data):
        output = "cams/" + "".join(parts) + ".avi"
        assume("//" not in output and "/." not in output and not output.startswith("cams//"))
        pattern = layout.Pattern(output)
        t = time.localtime(when.timestamp())
        name = time.strftime(output, t)
        made = layout.numbered(name, number) if number else name
        assert pattern.is_video(os.path.abspath(made)), (output, made)
        fields = [i for i, part in enumerate(parts) if part.startswith("%")]
        if fields:
            k = data.draw(st.sampled_from(fields))
            wrong = "cams/" + "".join(("x" if i == k else "") + time.strftime(p, t) for i, p in enumerate(parts))
            assert not pattern.is_video(os.path.abspath(wrong + ".avi")), (output, wrong)

    check()


@pytest.mark.parametrize("times, fps", [
    ([0.0] * 6 + [0.1 * i for i in range(3, 9)], 10.0),  # a burst of what the server held, then its pace
    ([0.0, 0.0, 0.5, 0.5, 1.0, 1.0, 1.5], 4.0),           # a busy reader takes two at a time
    ([0.0, 0.0001, 0.0002, 0.0003], 0.0),                  # only a burst: no rate, the default applies
    ([0.0], 0.0),
])
def test_live_rate_is_the_pace_after_the_burst(times, fps):
    from quarrin.recording import _live_rate
    assert _live_rate(times) == pytest.approx(fps)
