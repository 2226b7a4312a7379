"""Live sources: cameras on 127.0.0.1 (MJPEG over HTTP, tests/mjpeg_server.py, and RTSP,
tests/rtsp_server.py) that drop, stall and come back; time-named and time-split segments; the disk
budget; a password that never shows."""
import csv
import glob
import os
import queue
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time

import cv2
import numpy as np
import pytest

import videos
from mjpeg_server import MjpegServer, frame
from rtsp_server import RtspServer

PASSWORD = "hunter2-secret"
# The two kinds of camera. FFmpeg analyses some 36 frames of an RTSP stream before it opens: at 60
# frames/s that takes 0.6 s.
CAMERAS = {"mjpeg": lambda **kw: MjpegServer(fps=10, **kw), "rtsp": lambda **kw: RtspServer(fps=60, **kw)}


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


class Recording:
    """`quarrin record ARGS` in a child process, whose output lines are taken as they come; the
    process is killed on leaving the `with` block if it still runs."""

    def __init__(self, *args):
        self.err = tempfile.TemporaryFile("w+")
        self.proc = subprocess.Popen([sys.executable, "-m", "quarrin", "record"] + [str(a) for a in args],
                                     stdout=subprocess.PIPE, stderr=self.err, text=True)
        self.out, self._lines = [], queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self._lines.put(line)
        self._lines.put("")  # the end

    def wait_line(self, start):
        """Waits until quarrin prints a line beginning with `start`."""
        while not (self.out and self.out[-1].startswith(start)):
            self.out.append(self._lines.get(timeout=60))
            assert self.out[-1], "quarrin ended before a line %r" % start

    def wait_segments(self, folder, count=1):
        """Waits until `count` segments in `folder` hold a frame (their CSV a row)."""
        deadline = time.monotonic() + 60
        while sum(len(rows(c)) > 0 for c in glob.glob(os.path.join(folder, "*.avi.csv"))) < count:
            assert self.proc.poll() is None and time.monotonic() < deadline, "".join(self.out)
            time.sleep(0.05)

    def finish(self, signum=None):
        if signum is not None:
            self.proc.send_signal(signum)
        self.proc.wait(120)
        self._reader.join(10)
        self.out += iter(self._lines.get_nowait, "")
        self.err.seek(0)
        return subprocess.CompletedProcess(self.proc.args, self.proc.returncode, "".join(self.out), self.err.read())

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def recording(folder, *args, then=None, after=1.0):
    """Runs quarrin record ARGS; once its first segment in `folder` holds a frame, waits `after`
    seconds and calls then(). Returns the finished process."""
    with Recording(*args) as rec:
        if then is not None:
            rec.wait_segments(folder)
            later(after, then)
        return rec.finish()


def segments_consistent(folder):
    """Every video in `folder` holds as many frames as its CSV has rows; returns the row counts."""
    counts = []
    for video in sorted(glob.glob(os.path.join(folder, "*.avi"))):
        n = len(rows(video + ".csv"))
        assert len(videos.read_all(video)) == n, video
        counts.append(n)
    return counts


def camera_frames(video, moving=True):
    """Which of the camera's frames (mjpeg_server.frame) each frame of `video` is: its step in the
    square's travel of 12, or None for a frame that is none of them (damaged). The codecs' losses
    leave no pixel 50 levels off; a frame one step away has 128 such pixels."""
    originals = [frame(i, moving) for i in range(12)]
    found = []
    for image in videos.read_all(video):
        off = [(cv2.absdiff(image, o).max(axis=2) > 50).sum() for o in originals]
        found.append(int(np.argmin(off)) if min(off) <= 16 else None)
    return found


@pytest.mark.parametrize("kind", CAMERAS)
@pytest.mark.parametrize("fault, pipeline", [("drop", True), ("stall", False)], ids=["drop", "stall"])
def test_signal_lost_and_back(tmp_path, kind, fault, pipeline):
    with CAMERAS[kind](moving=False) as cam, \
            Recording(cam.url, tmp_path / "cam.avi", "--duration", 60, "--stall", 0.5, "--reconnect", 20, "--motion",
                      *([] if pipeline else ["--no-pipeline"])) as rec:
        rec.wait_segments(tmp_path)
        cam.stop() if fault == "drop" else cam.stall(True)
        rec.wait_line("Signal lost")
        cam.start() if fault == "drop" else cam.stall(False)
        rec.wait_line("Signal back")
        rec.wait_segments(tmp_path, 2)
        proc = rec.finish(signal.SIGINT)
    assert proc.returncode == 130, proc.stderr
    notices = [line.split(" at ")[0] for line in proc.stdout.splitlines() if line.startswith("Signal")]
    assert notices == ["Signal lost", "Signal back"]
    counts = segments_consistent(tmp_path)
    # A still scene: each segment keeps only its reference frame, whole, and the drop made no event
    # (nor did frames damaged by a reconnection).
    assert counts == [1, 1]
    assert rows(tmp_path / "cam.events.csv") == []
    assert [camera_frames(v, moving=False) for v in sorted(glob.glob(str(tmp_path / "*.avi")))] == [[0], [0]]


def test_gives_up_after_reconnect_seconds(tmp_path):
    cam = MjpegServer(fps=10).start()
    started = time.monotonic()
    proc = recording(tmp_path, cam.url, tmp_path / "cam.avi", "--stall", 0.5, "--reconnect", 2, then=cam.stop)
    assert proc.returncode == 1
    assert re.fullmatch(r"quarrin: error: %s lost at \S+, not back after 2 s\n" % re.escape(cam.url),
                        proc.stderr.splitlines()[-1] + "\n")
    assert time.monotonic() - started < 20
    assert segments_consistent(tmp_path)[0] > 0


@pytest.mark.parametrize("kind", CAMERAS)
def test_password_never_shows(tmp_path, kind):
    with CAMERAS[kind](auth=("admin", PASSWORD)) as cam:
        url = cam.url.replace("://", "://admin:%s@" % PASSWORD, 1) + "?token=" + PASSWORD
        proc = quarrin("record", url, tmp_path / "cam.avi", "--duration", 1, "--motion", "-v")
        wrong = quarrin("record", url.replace(PASSWORD, PASSWORD + "x"), tmp_path / "no.avi", "--open-timeout", 2)
        import quarrin as api

        seen = []
        result = api.record(url, tmp_path / "api.avi", duration=0.5, progress=lambda e: seen.append(repr(e)),
                            log=lambda line: seen.append(line))
    down = quarrin("record", url, tmp_path / "down.avi", "--open-timeout", 2)
    assert proc.returncode == 0, proc.stderr
    assert cam.url.replace("://", "://admin:***@") in proc.stdout  # -v shows the source, masked
    assert wrong.returncode == 1 and "admin:***@" in wrong.stderr
    assert down.returncode == 1 and "admin:***@" in down.stderr
    shown = [proc.stdout, proc.stderr, wrong.stdout, wrong.stderr, down.stdout, down.stderr, repr(result),
             str(result.source)] + seen
    shown += [open(p, errors="replace").read() for p in glob.glob(str(tmp_path / "*.csv"))]
    assert not [text for text in shown if PASSWORD in text]
    # What was recorded is the camera's frames, whole, a row for each; over RTSP every frame read, in order.
    assert segments_consistent(tmp_path)[0] == result.frames_saved > 0  # api.avi, then cam.avi
    found = camera_frames(tmp_path / "api.avi")
    assert None not in found + camera_frames(tmp_path / "cam.avi")
    if kind == "rtsp":  # (the MJPEG server counts its frames across its connections)
        assert found == [(found[0] + i) % 12 for i in range(len(found))]


@pytest.mark.parametrize("url, shown", [
    ("rtsp://viewer:hun/ter2@127.0.0.1/cam", "rtsp://viewer:***@127.0.0.1/cam"),
    ("rtsps://:h@u/n:t?e#r2@[::1]:322/cam?channel=1", "rtsps://:***@[::1]:322/cam?channel=1"),
    ("http://127.0.0.1/cgi?user=viewer&pwd=hunter2&LoginPas=hunter2&res=1",
     "http://127.0.0.1/cgi?user=viewer&pwd=***&LoginPas=***&res=1"),
    ("https://127.0.0.1/s?api_key=hunter2;access_token=hunter2&X-Amz-Signature=hunter2&client_secret=hunter2"
     "&Authorization=hunter2#t", "https://127.0.0.1/s?api_key=***;access_token=***&X-Amz-Signature=***"
     "&client_secret=***&Authorization=***#t"),
    ("rtsp://viewer@127.0.0.1:554/cam?user=hunter2", "rtsp://viewer@127.0.0.1:554/cam?user=hunter2"),
])
def test_a_password_is_masked_in_every_form_of_url(tmp_path, monkeypatch, url, shown):
    import cv2

    import quarrin as api

    opened, real = [], cv2.VideoCapture
    monkeypatch.setattr(cv2, "VideoCapture", lambda *args: opened.append(args[0]) or real())  # answers nothing
    with pytest.raises(api.RecordingError, match="^cannot open %s " % re.escape(shown)):
        api.record(url, tmp_path / "cam.avi", open_timeout=1)
    assert opened == [url]  # the camera gets the URL as given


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
    src = videos.moving_clip(tmp_path / "in.avi", 40, width=160, height=120)
    proc = quarrin("record", src, folder / "o.avi", "--segment-frames", 10, "--keep-size", "60K")
    assert proc.returncode == 0, proc.stderr
    removed = [line.split()[1] for line in proc.stdout.splitlines() if line.startswith("Removed")]
    assert removed[:2] == [str(folder / "o_900.avi"), str(folder / "o_900.avi.csv")]
    left = sorted(os.listdir(folder))
    assert {"other.avi", "o.avi.bak", "notes.csv"} <= set(left)   # not the recording's
    mine = [n for n in left if re.fullmatch(r"o_\d+\.avi", n)]
    assert mine[-1] == "o_003.avi" and all(n + ".csv" in left for n in mine)   # the newest is kept
    total = sum(os.path.getsize(folder / n) + os.path.getsize(folder / (n + ".csv")) for n in mine)
    assert total <= 60 * 1024 or mine == ["o_003.avi"]
    assert len(removed) == 2 + 2 * (4 - len(mine))


@pytest.mark.parametrize("times, fps", [
    ([0.0] * 6 + [0.1 * i for i in range(3, 9)], 10.0),  # a burst of what the server held, then its pace
    ([0.0, 0.0, 0.5, 0.5, 1.0, 1.0, 1.5], 4.0),           # a busy reader takes two at a time
    ([0.0, 0.0001, 0.0002, 0.0003], 0.0),                  # only a burst: no rate, the default applies
    ([0.0], 0.0),
])
def test_live_rate_is_the_pace_after_the_burst(times, fps):
    from quarrin.recording import _live_rate
    assert _live_rate(times) == pytest.approx(fps)


@pytest.mark.parametrize("burst", [0, 6, 36])
def test_live_probe_reads_the_pace_past_a_long_burst(monkeypatch, burst):
    """Over RTSP, FFmpeg gives the 36 or so frames it analysed while opening at once."""
    import types

    import cv2
    from quarrin import recording

    clock = [0.0]

    class Capture:  # `burst` frames at once, then one every 0.1 s
        def __init__(self, *args):
            self.reads = 0

        def isOpened(self):
            return True

        def read(self):
            self.reads += 1
            clock[0] += 0.1 if self.reads > burst else 0.0
            return True, np.zeros((48, 64, 3), np.uint8)

        def release(self):
            pass

    monkeypatch.setattr(cv2, "VideoCapture", Capture)
    monkeypatch.setattr(recording, "time", types.SimpleNamespace(monotonic=lambda: clock[0]))
    opts = types.SimpleNamespace(open_timeout=10.0, stall=10.0, size=None)
    assert recording._probe_live("rtsp://cam/", "rtsp://cam/", opts) == (64, 48, pytest.approx(10.0), None)
