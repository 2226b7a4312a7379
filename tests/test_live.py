"""Live sources: a camera on 127.0.0.1 (tests/mjpeg_server.py) that drops, stalls and comes back;
time-named and time-split segments; the disk budget; a password that never shows."""
import csv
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


def recording(folder, *args, then=None, after=1.0):
    """Runs quarrin record ARGS; once its first video exists in `folder`, waits `after` seconds
    and calls then(). Returns the finished process."""
    proc = subprocess.Popen([sys.executable, "-m", "quarrin", "record"] + [str(a) for a in args],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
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
    assert time.monotonic() - lost[0] < 8  # the whole --open-timeout was 30 s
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
            time.sleep(1)
        if state == "stalled":
            cam.stall(True)
        elif state == "reopening":
            cam.stall(True)
            cam.stop()  # the stream ends: the signal is lost, and the reopen hangs
            cam.start()
        time.sleep(2)
        sent = time.monotonic()
        proc.send_signal(sig)
        out, err = proc.communicate(timeout=60)
        took = time.monotonic() - sent
    assert proc.returncode == (143 if sig == signal.SIGTERM else 130), err
    assert took < 5, took  # it took up to the whole --stall or --open-timeout
    assert err.splitlines()[-1].startswith("quarrin: %s" % ("terminated" if sig == signal.SIGTERM else "interrupted"))
    counts = segments_consistent(tmp_path)
    assert (counts == []) if state == "probing" else (len(counts) == 1 and counts[0] > 0)
    assert ("Signal lost" in out) == (state == "reopening") and "Signal back" not in out


# H.264 from a quiet camera: the event ended seconds ago, and a SIGKILL finds all its frames in the
# file but the last, which the container holds (Matroska with veryfast: the last three, as many as
# x264's B-frames). It held the last second, and the encoder's frames (a dozen with veryfast).
@pytest.mark.parametrize("ext, speed, held", [(".mp4", "ultrafast", 1), (".mkv", "veryfast", 3)])
def test_a_killed_h264_recording_keeps_the_event_that_ended(tmp_path, ext, speed, held):
    pytest.importorskip("av")
    out = tmp_path / ("cam" + ext)
    with MjpegServer(fps=10) as cam:
        proc = start_recording(tmp_path, cam.url, out, "--motion", "--min-area", 50, "--after", 0.3, "--speed", speed)
        wait_for_video(tmp_path, proc, "*" + ext)
        time.sleep(2)
        cam.moving = False
        time.sleep(3)
        proc.kill()
        proc.communicate(timeout=60)
    saved = len(rows(str(out) + ".csv"))
    assert saved > 10
    assert saved - held <= len(videos.read_all(out)) <= saved


# A camera back at another frame size: the whole frame (no --roi) is recorded at its new size in a
# new segment; a region that still fits goes on with one line saying so; one that no longer fits,
# or a motion mask made for the old size, stops the recording with an error that says why.
@pytest.mark.parametrize("size, args, status, shapes, said", [
    ((96, 72), [], 0, [(48, 64), (72, 96)], "Frame size changed from 64x48 to 96x72: the new size is recorded"),
    ((32, 24), ["--no-pipeline"], 0, [(48, 64), (24, 32)], "Frame size changed from 64x48 to 32x24"),
    ((96, 72), ["--roi", "8,8,40,30"], 0, [(30, 40), (30, 40)],
     "Frame size changed from 64x48 to 96x72; the region 8,8,40,30 still fits"),
    ((32, 24), ["--roi", "8,8,40,30"], 1, [(30, 40)],
     "quarrin: error: the region --roi 8,8,40,30 does not fit the 32x24 frames %s sends now (they were 64x48)"),
    ((96, 72), ["--motion", "--ignore", "0,0,8,8", "--no-pipeline"], 1, [(48, 64)],
     "quarrin: error: %s now sends 96x72 frames, not 64x48: the motion mask (--mask, --ignore) was made for 64x48"),
], ids=["larger", "smaller", "region-fits", "region-too-large", "mask"])
def test_camera_back_at_another_size(tmp_path, size, args, status, shapes, said):
    with MjpegServer(fps=10) as cam:
        def restart():
            cam.stop()
            cam.size = size
            later(0.5, cam.start)
        proc = recording(tmp_path, cam.url, tmp_path / "cam.avi", "--duration", 5, "--stall", 0.5, "--reconnect", 10,
                         *args, then=restart)
    assert proc.returncode == status, proc.stderr
    assert any(line.startswith(said.replace("%s", cam.url)) for line in (proc.stdout + proc.stderr).splitlines())
    segments_consistent(tmp_path)
    made = sorted(glob.glob(str(tmp_path / "*.avi")))
    assert [videos.read_all(v)[0].shape[:2] for v in made] == shapes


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
