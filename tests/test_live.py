"""Live sources: cameras on 127.0.0.1 (MJPEG over HTTP, tests/mjpeg_server.py, and RTSP,
tests/rtsp_server.py) that drop, stall and come back; time-named and time-split segments; a password
that never shows (the disk budget: tests/test_budget.py)."""
import csv
import datetime
import glob
import json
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
from waiting import until
from children import command, descendants
from rtsp_server import RtspServer
import parts

# Live sources depend on the interpreter's threads and signals, not on NumPy: the primary session
# sees them all; the newest Python and the sanitizers the states a stop can land in and the signal
# lost and back (see below).
pytestmark = pytest.mark.only_in("np2")

PASSWORD = "hunter2-secret"
# The two kinds of camera. FFmpeg analyses some 36 frames of an RTSP stream before it opens: at 60
# frames/s that takes 0.6 s.
CAMERAS = {"mjpeg": lambda **kw: MjpegServer(fps=10, **kw), "rtsp": lambda **kw: RtspServer(fps=60, **kw),
           "rtsp-copy": lambda **kw: RtspServer(fps=60, **kw)}
VIDEOS = ("*.avi", "*.mp4", "*.mkv")


def copying(kind):
    """The options and the output's extension of a recording of a camera of this kind."""
    return (["--copy"], ".mp4") if kind.endswith("-copy") else ([], ".avi")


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
            try:
                self.out.append(self._lines.get(timeout=60))
            except queue.Empty:
                raise AssertionError("no line %r in 60 s: %s" % (start, self.said())) from None
            assert self.out[-1], "quarrin ended before a line %r: %s" % (start, self.said())

    def wait_segments(self, folder, count=1):
        """Waits until `count` segments in `folder` hold a frame (their CSV a row)."""
        deadline = time.monotonic() + 60
        def held():
            return sum(len(rows(c)) > 0 for p in VIDEOS for c in glob.glob(os.path.join(folder, p + ".csv")))
        while held() < count:
            assert self.proc.poll() is None and time.monotonic() < deadline, self.said()
            time.sleep(0.05)

    def said(self):
        """What quarrin printed so far, and whether it ended: a failed wait shows why."""
        while not self._lines.empty():
            self.out.append(self._lines.get_nowait())
        # Read without moving the offset the child writes at.
        err = os.pread(self.err.fileno(), os.fstat(self.err.fileno()).st_size, 0).decode(errors="replace")
        return "exit %s\n%s--- stderr\n%s" % (self.proc.poll(), "".join(self.out), err)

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


def recording(folder, *args, then=None, after=1.0, stop=None):
    """Runs quarrin record ARGS; once its first segment in `folder` holds a frame, waits `after`
    seconds and calls then() (or sends it the signal `stop`). Returns the finished process."""
    with Recording(*args) as rec:
        if stop is not None:
            then = lambda: rec.proc.send_signal(stop)  # noqa: E731
        if then is not None:
            rec.wait_segments(folder)
            later(after, then)
        return rec.finish()


def segments_consistent(folder):
    """Every video in `folder` holds as many frames as its CSV has rows; returns the row counts."""
    counts = []
    for video in sorted(v for pattern in VIDEOS for v in glob.glob(os.path.join(folder, pattern))):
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


@pytest.mark.only_in("np2", "py313", "asan")
@pytest.mark.parametrize("kind", CAMERAS)
@pytest.mark.parametrize("fault, pipeline, stall", [("drop", True, 0.5), ("stall", False, 2)], ids=["drop", "stall"])
def test_signal_lost_and_back(tmp_path, kind, fault, pipeline, stall):
    args, ext = copying(kind)
    with CAMERAS[kind](moving=False) as cam, \
            Recording(cam.url, tmp_path / ("cam" + ext), "--duration", 60, "--stall", stall, "--reconnect", 20,
                      "--motion", *args, *([] if pipeline else ["--no-pipeline"])) as rec:
        rec.wait_segments(tmp_path)
        cam.stop() if fault == "drop" else cam.stall(True)
        went = time.monotonic()
        rec.wait_line("Signal lost")
        # Noticed by --stall, not at the end of --reconnect or --duration: the bound is loose, so
        # that a busy machine does not make it fail (over RTSP FFmpeg's timeout passes three times).
        assert time.monotonic() - went < stall + 5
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
    assert [camera_frames(v, moving=False) for v in sorted(glob.glob(str(tmp_path / ("*" + ext))))] == [[0], [0]]


@pytest.mark.parametrize("comes_back", [False, True], ids=["away", "silent"])
def test_gives_up_after_reconnect_seconds(tmp_path, comes_back):
    """--reconnect bounds the wait, also when the camera answers a reopen with its headers and then
    nothing (each open's timeout is cut to what is left)."""
    cam = MjpegServer(fps=10).start()
    lost = []

    def drop():
        lost.append(time.monotonic())
        cam.stall(comes_back)
        cam.stop()
        if comes_back:
            cam.start()
    proc = recording(tmp_path, cam.url, tmp_path / "cam.avi", "--stall", 0.5, "--reconnect", 2, "--open-timeout", 30,
                     then=drop)
    cam.stop()
    assert proc.returncode == 1
    assert re.fullmatch(r"quarrin: error: %s lost at \S+, not back after 2 s\n" % re.escape(cam.url),
                        proc.stderr.splitlines()[-1] + "\n")
    assert time.monotonic() - lost[0] < 15  # not the whole --open-timeout of 30 s
    assert segments_consistent(tmp_path)[0] > 0


def start_recording(folder, *args):
    proc = subprocess.Popen([sys.executable, "-m", "quarrin", "record"] + [str(a) for a in args],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    return proc


def wait_for_video(folder, proc, pattern="*.avi"):
    deadline = time.monotonic() + 30
    while not glob.glob(os.path.join(folder, pattern)) and time.monotonic() < deadline and proc.poll() is None:
        time.sleep(0.05)


@pytest.mark.only_in("np2", "py313", "asan")
# Ctrl-C and SIGTERM are acted on at once whatever the camera does: streaming, stalled inside a read
# (--stall 30), being reopened against a camera that sends its headers and then nothing
# (--open-timeout 30), or still being probed before the recording starts. Each file is complete.
@pytest.mark.parametrize("state, driver, sig", [
    ("streaming", "pipeline", signal.SIGTERM),
    ("stalled", "pipeline", signal.SIGTERM), ("stalled", "sequential", signal.SIGTERM),
    ("stalled", "sequential", signal.SIGINT),
    ("reopening", "pipeline", signal.SIGTERM), ("reopening", "sequential", signal.SIGTERM),
    ("probing", "pipeline", signal.SIGTERM), ("probing", "sequential", signal.SIGINT),
])
def test_a_stop_is_acted_on_in_every_state(tmp_path, state, driver, sig):
    with MjpegServer(fps=10) as cam:
        cam.stall(state == "probing")
        proc = start_recording(tmp_path, cam.url, tmp_path / "cam.avi", "--stall", 30, "--open-timeout", 30,
                               *(["--no-pipeline"] if driver == "sequential" else []))
        if state != "probing":
            wait_for_video(tmp_path, proc)
            until(lambda: rows(tmp_path / "cam.avi.csv"), what="a frame written")
        connected = cam.clients
        if state == "stalled":
            cam.stall(True)
            time.sleep(1)   # the frames on their way are read, and the next read waits
        elif state == "reopening":
            cam.stall(True)
            cam.stop()  # the stream ends: the signal is lost, and the reopen hangs
            cam.start()
        if state in ("probing", "reopening"):   # its connection is in, and waits for a frame
            until(lambda: cam.clients > connected, what="the camera's connection")
        sent = time.monotonic()
        proc.send_signal(sig)
        out, err = proc.communicate(timeout=60)
        took = time.monotonic() - sent
    assert proc.returncode == (143 if sig == signal.SIGTERM else 130), err
    assert took < 15, took  # not the whole --stall or --open-timeout of 30 s
    assert err.splitlines()[-1].startswith("quarrin: %s" % ("terminated" if sig == signal.SIGTERM else "interrupted"))
    counts = segments_consistent(tmp_path)
    assert (counts == []) if state == "probing" else (len(counts) == 1 and counts[0] > 0)
    assert ("Signal lost" in out) == (state == "reopening") and "Signal back" not in out


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_a_second_stop_still_prints_the_summary(tmp_path, sig):
    """Stopped while its --on-event command runs, then stopped again: the command is killed, the
    event list finished and the summary printed."""
    with MjpegServer(fps=10) as cam:
        proc = start_recording(tmp_path, cam.url, tmp_path / "cam.avi", "--motion", "--min-area", 50,
                               "--on-event", "sleep 60")
        until(lambda: any(command(p) == "sleep" for p in descendants(proc.pid)), what="the command running")
        proc.send_signal(sig)
        time.sleep(1)
        proc.send_signal(sig)
        out, err = proc.communicate(timeout=30)
    assert proc.returncode == (143 if sig == signal.SIGTERM else 130), err
    assert out.splitlines()[0] == "Stopped again: the --on-event commands still running are killed"
    assert out.splitlines()[-1].startswith("Saved ") and "Events listed in" in out
    assert len(rows(tmp_path / "cam.events.csv")) == 1 and segments_consistent(tmp_path)


# H.264 from a quiet camera: the event ended seconds ago, and a SIGKILL finds all its frames in the
# file: the encoder's (a dozen with veryfast) and the one the container held were written out.
@pytest.mark.parametrize("ext, speed", [(".mp4", "ultrafast"), (".mkv", "veryfast")])
def test_a_killed_h264_recording_keeps_the_event_that_ended(tmp_path, ext, speed):
    parts.module("av", "PyAV is not installed")
    out = tmp_path / ("cam" + ext)
    with MjpegServer(fps=10) as cam:
        proc = start_recording(tmp_path, cam.url, out, "--motion", "--min-area", 50, "--after", 0.3, "--speed", speed)
        wait_for_video(tmp_path, proc, "*" + ext)
        until(lambda: len(rows(str(out) + ".csv")) > 10, what="frames of an event")
        cam.moving = False
        # The event ends; its last frames reach the file once the camera is quiet.
        until(lambda: rows(tmp_path / "cam.events.csv"), what="the event's end")
        until(lambda: len(videos.read_all(out)) == len(rows(str(out) + ".csv")), what="every frame in the file")
        proc.kill()
        proc.communicate(timeout=60)
    saved = len(rows(str(out) + ".csv"))
    assert saved > 10
    assert len(videos.read_all(out)) == saved


# An event still open when its recorder is killed is not lost: check says so, and --repair lists it
# up to the last frame on disk (after trimming the CSV to the frames the video holds).
def test_an_event_open_at_a_kill_is_listed_by_the_repair(tmp_path):
    parts.module("av", "PyAV is not installed")
    out = tmp_path / "cam.mp4"
    with MjpegServer(fps=10) as cam:
        proc = start_recording(tmp_path, cam.url, out, "--motion", "--min-area", 50)
        wait_for_video(tmp_path, proc, "*.mp4")
        until(lambda: len(rows(str(out) + ".csv")) > 10, what="frames of the event")
        proc.kill()
        proc.communicate(timeout=60)
    assert rows(tmp_path / "cam.events.csv") == []
    checked = quarrin("check", tmp_path)
    assert checked.returncode == 1 and "%s: event 1 was open when its recording stopped: not listed (--repair " \
        "lists it)" % (tmp_path / "cam.events.csv") in checked.stdout
    repaired = quarrin("check", "--repair", tmp_path)
    assert "cam.events.csv: event 1 was open when its recording stopped; listed: " in repaired.stdout
    assert quarrin("check", tmp_path).returncode == 0
    [event], stamps = rows(tmp_path / "cam.events.csv"), rows(str(out) + ".csv")
    kept = [row for row in stamps if int(row["inframe"]) >= int(event["first_frame"])]
    assert (event["end"], event["last_frame"], int(event["frames"])) == (
        kept[-1]["timestamp"], kept[-1]["inframe"], len(kept)) and len(kept) > 5
    assert len(videos.read_all(out)) == len(stamps)
    assert quarrin("events", tmp_path).stdout.count("\n") == 1 and os.listdir(tmp_path).count("cam.events.csv") == 1
    assert not glob.glob(str(tmp_path / "*.open"))


# A camera back at another frame size: the whole frame (no --roi) is recorded at its new size in a
# new segment; a region that still fits goes on with one line saying so; one that no longer fits,
# or a motion mask made for the old size, stops the recording with an error that says why.
@pytest.mark.parametrize("size, args, status, shapes, said", [
    ((96, 72), [], 130, [(48, 64), (72, 96)], "Frame size changed from 64x48 to 96x72: the new size is recorded"),
    ((32, 24), ["--no-pipeline"], 130, [(48, 64), (24, 32)], "Frame size changed from 64x48 to 32x24"),
    ((96, 72), ["--roi", "8,8,40,30"], 130, [(30, 40), (30, 40)],
     "Frame size changed from 64x48 to 96x72; the region 8,8,40,30 still fits"),
    ((32, 24), ["--roi", "8,8,40,30"], 1, [(30, 40)],
     "quarrin: error: the region --roi 8,8,40,30 does not fit the 32x24 frames %s sends now (they were 64x48)"),
    ((96, 72), ["--motion", "--ignore", "0,0,8,8", "--no-pipeline"], 1, [(48, 64)],
     "quarrin: error: %s now sends 96x72 frames, not 64x48: the motion mask (--mask, --ignore) was made for 64x48"),
    ((96, 72), ["--copy", "--motion"], 130, [(48, 64), (72, 96)], "Frame size changed from 64x48 to 96x72: the new"),
    ((96, 72), ["--copy", "--roi", "0,0,64,48"], 1, [(48, 64)],
     "quarrin: error: %s now sends 96x72 frames, not 64x48: --copy keeps whole frames"),
], ids=["larger", "smaller", "region-fits", "region-too-large", "mask", "copy", "copy-region"])
def test_camera_back_at_another_size(tmp_path, size, args, status, shapes, said):
    kind = "rtsp-copy" if "--copy" in args else "mjpeg"
    ext = copying(kind)[1]
    # A recording that goes on at the new size is stopped (Ctrl-C) once its second segment holds a frame.
    with CAMERAS[kind]() as cam, \
            Recording(cam.url, tmp_path / ("cam" + ext), "--stall", 0.5, "--reconnect", 10, *args) as rec:
        rec.wait_segments(tmp_path)
        cam.stop()
        cam.size = size
        later(0.5, cam.start)
        if status == 130:
            rec.wait_segments(tmp_path, 2)
        proc = rec.finish(signal.SIGINT if status == 130 else None)
    assert proc.returncode == status, proc.stderr
    assert any(line.startswith(said.replace("%s", cam.url)) for line in (proc.stdout + proc.stderr).splitlines())
    segments_consistent(tmp_path)
    made = sorted(glob.glob(str(tmp_path / ("*" + ext))))
    assert [videos.read_all(v)[0].shape[:2] for v in made] == shapes


@pytest.mark.parametrize("kind", CAMERAS)
def test_password_never_shows(tmp_path, kind):
    args, ext = copying(kind)
    with CAMERAS[kind](auth=("admin", PASSWORD)) as cam:
        url = cam.url.replace("://", "://admin:%s@" % PASSWORD, 1) + "?token=" + PASSWORD
        proc = quarrin("record", url, tmp_path / ("cam" + ext), "--duration", 1, "--motion", "-v", *args)
        wrong = quarrin("record", url.replace(PASSWORD, PASSWORD + "x"), tmp_path / ("no" + ext), "--open-timeout", 2,
                        *args)
        import quarrin as api

        seen = []
        result = api.record(url, tmp_path / ("api" + ext), duration=0.5, progress=lambda e: seen.append(repr(e)),
                            log=lambda line: seen.append(line), copy=bool(args))
    down = quarrin("record", url, tmp_path / ("down" + ext), "--open-timeout", 2, *args)
    assert proc.returncode == 0, proc.stderr
    assert cam.url.replace("://", "://admin:***@") in proc.stdout  # -v shows the source, masked
    assert wrong.returncode == 1 and "admin:***@" in wrong.stderr and "unauthorised (401)" in wrong.stderr
    assert down.returncode == 1 and "admin:***@" in down.stderr and "the connection was refused" in down.stderr
    shown = [proc.stdout, proc.stderr, wrong.stdout, wrong.stderr, down.stdout, down.stderr, repr(result),
             str(result.source)] + seen
    shown += [open(p, errors="replace").read() for p in glob.glob(str(tmp_path / "*.csv"))]
    assert not [text for text in shown if PASSWORD in text]
    # What was recorded is the camera's frames, whole, a row for each; over RTSP every frame read, in order.
    assert segments_consistent(tmp_path)[0] == result.frames_saved > 0  # api.avi, then cam.avi
    found = camera_frames(tmp_path / ("api" + ext))
    assert None not in found + camera_frames(tmp_path / ("cam" + ext))
    if kind != "mjpeg":  # (the MJPEG server counts its frames across its connections)
        assert found == [(found[0] + i) % 12 for i in range(len(found))]
    if args:  # copied: the camera's own frames, to the pixel, from a keyframe on
        sent = videos.decoded(cam.clip)
        saved = videos.decoded(tmp_path / "api.mp4")
        assert saved[0][1] and len(saved) == result.frames_saved
        assert all((image == sent[(found[0] + i) % len(sent)][0]).all() for i, (image, _) in enumerate(saved))


@pytest.mark.parametrize("kind", CAMERAS)
def test_a_source_that_does_not_open_says_why(tmp_path, kind):
    """A wrong path, and a server that takes the connection and then says nothing, each say what
    happened (a refusal and a wrong password: test_password_never_shows)."""
    import socket

    args, ext = copying(kind)
    with CAMERAS[kind]() as cam, socket.socket() as mute:
        mute.bind(("127.0.0.1", 0))
        mute.listen()
        silent = "%s://127.0.0.1:%d/cam" % (cam.url.split(":")[0], mute.getsockname()[1])
        said = {fault: quarrin("record", url, tmp_path / ("o" + ext), "--open-timeout", 1.5, *args)
                for fault, url in (("not found (404)", cam.url.replace("/cam", "/nope").replace("/video", "/nope")),
                                   ("no answer within 1.5 s", silent))}
    for fault, proc in said.items():
        assert proc.returncode == 1 and fault in proc.stderr.splitlines()[-1], proc.stderr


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
    with pytest.raises(api.RecordingError, match="^cannot open %s: " % re.escape(shown)) as raised:
        api.record(url, tmp_path / "cam.avi", open_timeout=1)
    assert opened == [url]  # the camera gets the URL as given
    reason = str(raised.value)[len("cannot open: ") + len(shown):]  # nothing of a password either
    assert not re.search(r"hunter2|ter2|\bu\b|n:t|e#r2", reason), reason


@pytest.mark.parametrize("motion", [False, True])
def test_strftime_names_and_segment_seconds(tmp_path, motion):
    src = videos.moving_clip(tmp_path / "in.avi", 30)  # 3 s of input at 10 frames/s
    dated = time.mktime((2021, 3, 4, 10, 0, 0, 0, 0, -1))
    os.utime(src, (dated, dated))
    proc = quarrin("record", src, tmp_path / "out" / "%Y" / "o-%H%M%S.avi", "--segment-seconds", 1,
                   *(["--motion", "--min-area", 1] if motion else []))
    assert proc.returncode == 0, proc.stderr
    made = sorted(glob.glob(str(tmp_path / "out" / "*" / "*.avi")))
    # Three segments of one second of input each, each named by the input's time of its first
    # frame, as its CSV gives it (not by the wall clock as it opened), and the event list with them.
    assert [len(rows(v + ".csv")) for v in made] == [10, 10, 10]
    assert [v[len(str(tmp_path)) + 1:] for v in made] == [
        datetime.datetime.fromisoformat(rows(v + ".csv")[0]["timestamp"]).strftime("out/%Y/o-%H%M%S.avi") for v in made]
    assert made[0].endswith("2021/o-100000.avi") and os.listdir(tmp_path / "out") == ["2021"]
    assert glob.glob(str(tmp_path / "out" / "*" / "*.events.csv")) == (
        [str(tmp_path / "out" / "2021" / "o-100000.events.csv")] if motion else [])


def test_names_cross_a_second_boundary(tmp_path):
    with MjpegServer(fps=10) as cam:
        proc = quarrin("record", cam.url, tmp_path / "s-%H%M%S.avi", "--duration", 2.5, "--segment-seconds", 0.5)
    assert proc.returncode == 0, proc.stderr
    names = sorted(os.path.basename(v) for v in glob.glob(str(tmp_path / "*.avi")))
    stamps = {n[2:8] for n in names}
    assert len(names) >= 4 and len(stamps) >= 2  # several seconds, and two segments in some second
    assert any("_001" in n for n in names)
    segments_consistent(tmp_path)


@pytest.mark.parametrize("times, fps", [
    ([0.0] * 6 + [0.1 * i for i in range(3, 9)], 10.0),  # a burst of what the server held, then its pace
    ([0.0, 0.0, 0.5, 0.5, 1.0, 1.0, 1.5], 4.0),           # a busy reader takes two at a time
    ([0.0, 0.0001, 0.0002, 0.0003], 0.0),                  # only a burst: no rate, the default applies
    ([0.0], 0.0),
])
def test_live_rate_is_the_pace_after_the_burst(times, fps):
    from quarrin.sources import live_rate
    assert live_rate(times) == pytest.approx(fps)


@pytest.mark.parametrize("burst", [0, 6, 36])
def test_live_probe_reads_the_pace_past_a_long_burst(monkeypatch, burst):
    """Over RTSP, FFmpeg gives the 36 or so frames it analysed while opening at once."""
    import types

    import cv2
    from quarrin import options, sources

    clock = [0.0]

    class Capture:  # `burst` frames at once, then one every 0.1 s, each 0.1 s later in the stream
        def __init__(self, *args):
            self.reads = 0

        def isOpened(self):
            return True

        def read(self):
            self.reads += 1
            clock[0] += 0.1 if self.reads > burst else 0.0
            return True, np.zeros((48, 64, 3), np.uint8)

        def get(self, prop):
            return self.reads * 100.0

        def release(self):
            pass

    monkeypatch.setattr(cv2, "VideoCapture", Capture)
    monkeypatch.setattr(sources, "time", types.SimpleNamespace(monotonic=lambda: clock[0], time=lambda: clock[0]))
    reader = sources.StreamReader("rtsp://cam/", options.check_record_options())
    reader.probe()
    assert (reader.width, reader.height, reader.fps) == (64, 48, pytest.approx(10.0))


class ScriptedCamera:
    """A source in pure Python, read as `kind`: a file of `per_connection` frames of the moving
    square, or a live camera that sends that many on each of its first `connections` connections,
    then loses its signal (and does not open again). Frame n (from 1) is at START + n / 10 s."""
    START = datetime.datetime(2026, 12, 8, 10, 0)

    def __new__(cls, *args, **kwargs):
        from quarrin import sources

        made = type("ScriptedCamera", (cls, sources.Reader), {})
        return object.__new__(made)

    def __init__(self, kind, connections=1, per_connection=12):
        self.kind, self.connections, self.per = kind, connections, per_connection
        self.shown, self.opens, self.sent, self.left = "scripted", 0, 0, 0

    def probe(self):
        self.width, self.height, self.fps = 64, 48, 10.0
        self.frames = self.per if self.kind == "file" else None

    def open(self, timeout=None):
        self.opens += 1
        self.start, self.left = self.START, self.per
        return self.opens <= self.connections

    def read(self):
        if not self.left:
            return None
        self.left, self.sent = self.left - 1, self.sent + 1
        return frame(self.sent), self.START + datetime.timedelta(seconds=self.sent / 10)


@pytest.mark.parametrize("kind", ["file", "live"])
@pytest.mark.parametrize("pipeline", [False, True], ids=["sequential", "pipelined"])
def test_a_reader_of_python_frames_drives_a_recording(rig, tmp_path, kind, pipeline):
    """The front end reads any source through a reader: one of Python frames records as a file, or
    as a live camera that drops, comes back, drops and stays away; the engine opens no capture.
    The listeners hear the signal change as the result has it."""
    import quarrin as api

    fake = rig.fake_cv2()  # the engine's cv2, which counts what it is asked
    told = []
    live = dict(reconnect=0.3, on_signal=lambda kind, when: told.append((kind, when))) if kind == "live" else {}
    r = api.record(ScriptedCamera(kind, 2), tmp_path / "cam.avi", pipeline=pipeline,
                   on_segment=lambda s: told.append(s), **live)
    assert "VideoCapture" not in fake.counts
    read = 24 if kind == "live" else 12
    assert (r.stopped, r.frames_read, r.frames_saved) == ("lost" if kind == "live" else "end", read, read)
    assert [t for t in told if not isinstance(t, tuple)] == list(r.segments)
    assert [t for t in told if isinstance(t, tuple)] == [(k, g[i]) for g in r.gaps for k, i in (("lost", 0), ("back", 1))
                                                         if g[i] is not None]
    assert [len(g) for g in r.gaps] == ([2, 2] if kind == "live" else [])
    # Each frame at the time its reader gave it, a segment per connection.
    assert [s.frames for s in r.segments] == ([12, 12] if kind == "live" else [12])
    stamps = [row["timestamp"] for s in r.segments for row in rows(s.csv)]
    assert stamps == [(ScriptedCamera.START + datetime.timedelta(seconds=n / 10)).isoformat() for n in range(1, read + 1)]
    assert [camera_frames(s.video) for s in r.segments] == [[n % 12 for n in range(1, read + 1)][i:i + s.frames]
                                                            for i, s in zip((0, 12), r.segments)]


T0 = 1_800_000_000.0  # a wall clock, in seconds since the epoch


@pytest.mark.parametrize("timed, backlog, samples, times", [
    # A connection's backlog read at once, up to frames at the stream's pace: all are timed from the
    # frame read with the least delay; the first two share a presentation time, as FFmpeg gives them.
    (True, [(0.0, 0.0), (0.0, 0.001), (0.1, 0.002), (0.2, 0.003), (0.3, 0.05), (0.4, 0.15)], [(0.5, 0.26)],
     [-0.25, -0.25, -0.15, -0.05, 0.05, 0.15, 0.25]),
    # Times that run slower than the wall clock (MJPEG's guessed ones): trusted until they fall 2 s behind.
    (True, [], [(0.0, 0.0), (0.04, 0.1), (1.0, 2.5), (1.04, 3.1), (1.08, 3.2)], [0.0, 0.04, 1.0, 3.1, 3.2]),
    # Times that go back are not used for the rest of the connection; no time ever goes back.
    (True, [], [(5.0, 0.0), (5.1, 0.1), (4.0, 0.15), (4.1, 0.3)], [0.0, 0.1, 0.15, 0.3]),
    (True, [], [(0.0, 1.0), (0.1, 1.1), (0.2, 0.9)], [1.0, 1.1, 1.1]),
    # No presentation times (http, a device): the wall clock.
    (False, [], [(float("nan"), 0.0), (float("nan"), 0.3), (float("nan"), 0.35)], [0.0, 0.3, 0.35]),
], ids=["backlog", "slow-times", "times-go-back", "wall-clock-goes-back", "untimed"])
def test_stream_clock(timed, backlog, samples, times):
    from quarrin.sources import StreamClock

    clock = StreamClock(timed)
    got = clock.times([(p, T0 + w) for p, w in backlog], backlog=True) if backlog else []
    for p, w in samples:
        got += clock.times([(p, T0 + w)])
    assert [t - T0 for t in got] == pytest.approx(times)
    clock.connected()  # a new connection starts where the last ended
    assert clock.times([(0.0, T0)]) == [got[-1]]


@pytest.mark.parametrize("copy", [False, True], ids=["decoded", "copied"])
def test_rtsp_frames_are_timed_by_the_stream_from_the_first(tmp_path, copy):
    """FFmpeg hands over the frames it held while opening an RTSP stream at once (some 27 here):
    they are timed by their presentation times, not all at the moment they were read, and none
    is later than the moment it was written."""
    import quarrin as api

    with RtspServer(fps=60) as cam:
        r = api.record(cam.url, tmp_path / ("cam.mp4" if copy else "cam.avi"), duration=1.5, copy=copy,
                       motion=copy)
    returned = time.time()
    written = os.stat(r.segments[0].csv).st_mtime + 0.02  # the file system's clock is coarse
    stamps = [datetime.datetime.fromisoformat(row["timestamp"]) for row in rows(r.segments[0].csv)]
    gaps = [(b - a).total_seconds() for a, b in zip(stamps[:40], stamps[1:40])]
    assert len(stamps) >= 40 and sum(gap < 0.002 for gap in gaps) < 8, gaps
    assert stamps[-1].timestamp() <= min(written, returned), (stamps[-1], datetime.datetime.fromtimestamp(written))


# A broker that goes away and comes back never stops a recording: one line, and on its return the
# camera is online with its motion state again. SIGTERM ends the open event as usual (its end
# message, motion OFF) before offline; after a SIGKILL the broker says offline itself (the last will).
@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGKILL])
def test_a_broker_that_goes_away(tmp_path, broker, sig):
    from mqtt_broker import Subscriber, PASSWORD

    url = broker.url("home")
    with MjpegServer(fps=10) as cam, Subscriber(broker, "home/#") as sub:
        proc = start_recording(tmp_path, cam.url, tmp_path / "gate.avi", "--motion", "--min-area", 50, "--mqtt", url)
        assert sub.wait(lambda: b"ON" in sub.payloads("home/gate/motion")), proc.poll()
        broker.stop()
        time.sleep(1)
        broker.start()
        assert sub.wait(lambda: sub.payloads("home/availability").count(b"online") == 2)
        assert sub.wait(lambda: sub.payloads("home/gate/motion").count(b"ON") == 2)
        back = len(sub.got)
        proc.send_signal(sig)
        out, err = proc.communicate(timeout=60)
        # An offline of the broker's restart (a will of the session it kept) may be there already.
        assert sub.wait(lambda: {("home/availability", b"offline"), ("home/gate/availability", b"offline")}
                        <= {(t, p) for t, p, _ in sub.got[back:]})
        after = [(t, p) for t, p, _ in sub.got[back:]]
    assert PASSWORD not in out + err
    assert [line for line in out.splitlines() if "MQTT" in line] == [
        "MQTT broker 127.0.0.1:%d went away: messages are dropped until it is back" % broker.port]
    # The camera's own availability comes on its own connection: in its order there.
    assert ("home/gate/availability", b"offline") in after
    after = [m for m in after if m[0] != "home/gate/availability"]
    if sig == signal.SIGKILL:
        assert after == [("home/availability", b"offline")]
        return
    assert proc.returncode == 143, err
    # The open event ends as usual before offline: its end message, its picture, OFF.
    shown = {"events": lambda p: json.loads(p)["type"], "snapshot": lambda p: p[:2]}
    assert [(t, shown.get(t.rsplit("/", 1)[1], bytes)(p)) for t, p in after] == [
        ("home/gate/events", "end"), ("home/gate/snapshot", b"\xff\xd8"), ("home/gate/motion", b"OFF"),
        ("home/availability", b"offline")]
    # No frame lost: every frame read from the first that moved was written, and is in the file.
    written = rows(tmp_path / "gate.avi.csv")
    assert len(videos.read_all(tmp_path / "gate.avi")) == len(written) > 20
    numbers = [int(row["inframe"]) for row in written]
    assert numbers == list(range(numbers[0], numbers[0] + len(numbers)))
