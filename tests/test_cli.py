"""The quarrin command, run as a user would (a child process) on clips made here."""
import csv
import importlib.util
import os
import re
import signal
import subprocess
import sys
from pathlib import Path

import cv2
import numpy as np
import pytest

import videos
from children import interrupt_after_first_segment

SUMMARY = re.compile(r"^Saved (\d+) of (\d+) frames in (\d+) files?(?:, \d+ events?)?(?:, \d+ [a-z ]+ dropped)* "
                     r"\(\d+\.\d s, \d+ frames/s\)$")


def quarrin(*args, timeout=120):
    return subprocess.run([sys.executable, "-m", "quarrin"] + [str(a) for a in args], capture_output=True,
                          text=True, timeout=timeout)


def csv_rows(path):
    with open(path, newline="") as f:
        rows = list(csv.reader(f))
    assert rows[0] == ["inframe", "outframe", "timestamp"]
    return rows[1:]


def error_line(proc):
    lines = proc.stderr.splitlines()
    assert len(lines) == 1, proc.stderr
    assert lines[0].startswith("quarrin: error: ")
    return lines[0][len("quarrin: error: "):]


@pytest.fixture
def clip(tmp_path):
    return Path(videos.moving_clip(tmp_path / "in.avi", 12))


@pytest.mark.parametrize("talk, engine_lines", [([], False), (["-v"], True)])
def test_record_prints_segments_and_total(tmp_path, clip, talk, engine_lines):
    out = tmp_path / "new" / "dir" / "clip.avi"  # the folder is created
    proc = quarrin("record", clip, out, "--segment-frames", 5, "--roi", "8,4,32,24", *talk)
    assert proc.returncode == 0, proc.stderr
    assert proc.stderr == ""
    lines = proc.stdout.splitlines()
    # The recorder's own lines only with -v; the files and the total always.
    assert (lines[:2] == ["Input from file %s Open? True" % clip, "Frames to process 12"]) == engine_lines
    assert len(lines) == (4 + 2 + 3 * 2 if engine_lines else 4)
    names = ["clip_000.avi", "clip_001.avi", "clip_002.avi"]
    assert [line.split()[0] for line in lines[-4:-1]] == [str(out.parent / n) for n in names]
    assert [int(line.split()[1]) for line in lines[-4:-1]] == [5, 5, 2]
    assert SUMMARY.match(lines[-1]).groups() == ("12", "12", "3")
    inframes = [int(r[0]) for n in names for r in csv_rows(out.parent / (n + ".csv"))]
    assert inframes == list(range(12))
    first = csv_rows(out.parent / "clip_001.avi.csv")
    assert lines[-3].endswith("%s .. %s" % (first[0][2], first[-1][2]))
    assert [f.shape for f in videos.read_all(out.parent / "clip_002.avi")] == [(24, 32, 3)] * 2


def test_quiet_keeps_only_the_total(tmp_path, clip):
    proc = quarrin("record", clip, tmp_path / "q.avi", "-q")
    assert proc.returncode == 0
    lines = proc.stdout.splitlines()
    assert len(lines) == 1
    assert SUMMARY.match(lines[0]).groups() == ("12", "12", "1")


def test_motion_gating_from_the_command_line(tmp_path):
    src = videos.scripted_clip(tmp_path / "in.avi", [8, 8, 8, 8, 16, 24, 32, 32, 32, 32])
    proc = quarrin("record", src, tmp_path / "m.avi", "--motion", "--min-area", 50, "-q")
    assert proc.returncode == 0, proc.stderr
    assert SUMMARY.match(proc.stdout.splitlines()[-1]).groups() == ("4", "10", "1")
    assert [int(r[0]) for r in csv_rows(tmp_path / "m.avi.csv")] == [0, 4, 5, 6]
    # An event in a file of its own, named by the camera, with its picture beside the list.
    proc = quarrin("record", src, tmp_path / "e.avi", "--motion", "--min-area", 50, "--split", "events", "--name",
                   "porch", "-q")
    assert proc.returncode == 0, proc.stderr
    assert [int(r[0]) for r in csv_rows(tmp_path / "e_000.avi.csv")] == [4, 5, 6]
    with open(tmp_path / "e.events.csv", newline="") as f:
        assert [(r["snapshot"], r["camera"]) for r in csv.DictReader(f)] == [("e.events/0001.jpg", "porch")]
    assert os.path.isfile(tmp_path / "e.events" / "0001.jpg")
    # No person in a square, nor a square in the zone: the event is dropped, and counted.
    for wanted, why in ((["--objects", "person"], "without objects"), (["--zone", "top=0,0,63,0,63,2",
                                                                         "--require-zone", "top"], "outside the zones")):
        proc = quarrin("record", src, tmp_path / "o.avi", "--motion", "--min-area", 50, *wanted, "-q")
        assert proc.returncode == 0, proc.stderr
        total = proc.stdout.splitlines()[-1]
        assert SUMMARY.match(total).groups() == ("1", "10", "1") and ", 0 events, 1 %s dropped (" % why in total


@pytest.mark.parametrize("args, message", [
    (["--roi", "1,2,3"], r"^--roi 1,2,3: expected X,Y,W,H"),
    (["--roi", "0,0,65,48"], r"^--roi 0,0,65,48: does not fit the 64x48 frames of "),
    (["--roi", "60,0,8,48"], r"^--roi 60,0,8,48: does not fit"),
    (["--roi", "0,0,7,48"], r"^--roi 0,0,7,48: the region must be at least 8 pixels wide"),
    (["--roi=-1,0,8,8"], r"^--roi -1,0,8,8: expected X,Y,W,H"),
    (["--text-at", "3"], r"^--text-at 3: expected X,Y"),
    (["--box-colour", "nocolour"], r"^--box-colour nocolour: unknown colour"),
    (["--text-colour", "#12345"], r"^--text-colour #12345: unknown colour"),
    (["--fourcc", "MJP"], r"^--fourcc MJP: a codec is named by exactly 4 characters"),
    (["--blur", "4"], r"^--blur 4: must be an odd number from 1 to 255"),
    (["--blur", "0"], r"^--blur 0: must be an odd"),
    (["--blur", "257"], r"^--blur 257: must be an odd"),
    (["--min-area", "-1"], r"^--min-area -1: must be between 0 and"),
    (["--threshold", "x"], r"^--threshold x: expected a whole number"),
    (["--interval", "-1"], r"^--interval -1: must be 0 or more"),
    (["--duration", "nan"], r"^--duration nan: expected a finite number"),
    (["--font-scale", "0"], r"^--font-scale 0: must be more than 0"),
    (["--font-scale", "1000"], r"^--font-scale 1000.0: must be at most 10$"),
    # The text must be seen: its start inside the region; no value reaches OpenCV out of range.
    (["--timestamp", "--text-at", "2147483647,2147483647"], r"^--text-at 2147483647,2147483647: must lie inside "
                                                             r"the 64x48 region"),
    (["--timestamp", "--text-at", "5000,5000"], r"^--text-at 5000,5000: must lie inside the 64x48 region"),
    (["--roi", "0,0,32,24", "--text-at", "10,30"], r"^--text-at 10,30: must lie inside the 32x24 region"),
    (["--text-at", "99999999999,5"], r"^--text-at 99999999999,5: expected X,Y \(whole numbers from 0 to 2147483647"),
    (["--segment-frames", "2147483647"], r"^--segment-frames 2147483647: must be between 0 and 2147483646$"),
    (["--min-area", "2147483648"], r"^--min-area 2147483648: must be between 0 and 2147483647$"),
    (["--min-free", "1.5Q"], r"^--min-free 1.5Q: expected a size such as 500M"),
    (["--segment-frames", "-2"], r"^--segment-frames -2: must be between 0"),
    # FFmpeg's timeouts are whole milliseconds, 0 meaning none: a smaller one is refused, not rounded.
    (["--stall", "0.0004"], r"^--stall 0.0004: must be at least 0.001$"),
    (["--open-timeout", "0"], r"^--open-timeout 0.0: must be at least 0.001$"),
    (["--motion", "--interval", "1"], r"^argument --interval: not allowed with argument --motion"),
    (["--show-diff"], r"^--show-diff: .*needs --motion"),
    (["--size", "640x480"], r"^--size 640,480: applies to a camera; the source is a file"),
    (["--fps", "25"], r"^--fps 25: applies to a camera"),
    (["--frobnicate"], r"^unrecognized arguments: --frobnicate"),
    (["--before", "1"], r"^--before 1.0: works on motion; it needs --motion"),
    (["--split", "events"], r"^--split events: works on motion; it needs --motion"),
    (["--boxes"], r"^--boxes: .*needs --motion"),
    (["--motion", "--split", "frames"], r"^--split frames: expected one of events$"),
    (["--name", " "], r"^--name .*expected a name$"),
    (["--motion", "--ignore", "60,0,8,8"], r"^--ignore 60,0,8,8: lies outside the 64x48 frames"),
    (["--motion", "--mask", "missing.png"], r"^--mask missing.png: no such file"),
    (["--motion", "--ignore", "0,0,65,0,65,8"], r"^--ignore 0,0,65,0,65,8: lies outside the 64x48 frames"),
    (["--motion", "--ignore", "0,0,8,0,8"], r"^--ignore 0,0,8,0,8: an odd count of numbers \(5\)"),
    (["--motion", "--ignore", "0,0,8"], r"^--ignore 0,0,8: expected X,Y,W,H, or a polygon X1,Y1,X2,Y2,X3,Y3"),
    (["--objects", "person"], r"^--objects person: works on motion; it needs --motion$"),
    (["--motion", "--objects", "person,car"], r"^--objects person,car: objects other than person need a detector "
                                              r"model: --detector FILE.onnx$"),
    (["--motion", "--objects", "person,car", "--detector", "HOG"], r"^--objects person,car: hog finds people only; "
                                                                    r"car needs a detector model"),
    (["--motion", "--objects", "car", "--detector", "cars.onnx"], r"^--detector cars.onnx: no such file: a model "
                                                                   r"file \(.onnx\) or a detector's name \(hog\)$"),
    (["--motion", "--detector", "hog"], r"^--detector hog: works on the objects that confirm events; it needs "
                                        r"--objects \(e.g. --objects person\)$"),
    (["--motion", "--objects", "person", "--min-score", "2"], r"^--min-score 2.0: must be at most 1$"),
    (["--motion", "--objects", "person", "--detect-fps", "0"], r"^--detect-fps 0: must be more than 0$"),
    (["--motion", "--zone", "door=0,0,8,0"], r"^--zone door=0,0,8,0: zone door: a polygon needs at least three "
                                             r"points, not 2$"),
    (["--motion", "--zone", "door=0,0,8,0,8"], r"^--zone door=0,0,8,0,8: zone door: an odd count of numbers"),
    (["--motion", "--zone", "door=0,0,8,0,8,x"], r"^--zone door=0,0,8,0,8,x: zone door: expected whole numbers$"),
    (["--motion", "--zone", "door=0,0,-8,0,8,8"], r"^--zone door=0,0,-8,0,8,8: zone door: coordinates are 0 or more"),
    (["--motion", "--zone", "a;b=0,0,8,0,8,8"], r"^--zone a;b=0,0,8,0,8,8: zone a;b: a zone's name is 1 to 100 "),
    (["--motion", "--zone", "0,0,8,0,8,8"], r"^--zone 0,0,8,0,8,8: expected NAME=X1,Y1,X2,Y2,X3,Y3,...$"),
    (["--motion", "--zone", "door=0,0,8,0,8,8", "--zone", "door=1,1,9,1,9,9"], r"^--zone door=1,1,9,1,9,9: zone "
                                                                               r"door: the name is used twice$"),
    # Zones lie in the region's pixels: from 0,0 to its width,height.
    (["--motion", "--zone", "door=0,0,64,0,64,49"], r"^--zone door=0,0,64,0,64,49: zone door: the point 64,49 "
                                                    r"lies outside the 64x48 region$"),
    (["--motion", "--roi", "8,8,32,24", "--zone", "door=0,0,33,0,33,8"], r"^--zone door=0,0,33,0,33,8: zone door: "
                                                                        r"the point 33,0 lies outside the 32x24"),
    (["--motion", "--require-zone", "door"], r"^--require-zone door: is no zone; give the zone with --zone first$"),
    (["--motion", "--zone", "yard=0,0,8,0,8,8", "--require-zone", "door"], r"^--require-zone door: is no zone; "
                                                                            r"the zones are yard$"),
    (["--require-zone", "door"], r"^--require-zone door: works on motion; it needs --motion$"),
    (["--motion", "--max-changed", "0"], r"^--max-changed 0: must be above 0 and at most 1"),
    (["--motion", "--detect-width", "8"], r"^--detect-width 8: must be 16 or more"),
    (["--codec", "h265"], r"^--codec h265: expected one of h264$"),
    (["--quality", "-1"], r"^--quality -1: must be between 0 and 51$"),
    (["--speed", "warp"], r"^--speed warp: expected one of ultrafast, superfast, "),
    (["--codec", "h264", "--fourcc", "MJPG"], r"^argument --fourcc: not allowed with argument --codec$"),
    (["--fourcc", "MJPG", "--speed", "fast"], r"^--speed fast: tunes H.264; --fourcc chooses an OpenCV writer$"),
    (["--codec", "h264"], r"^OUTPUT \S+o.avi: --codec asks for H.264, which is written into .mp4 or .mkv files, "
                          r"not .avi$"),
    (["--motion", "--on-event", "no-such-program-here --now"], r"^--on-event 'no-such-program-here --now': no such "
                                                                r"program on PATH: no-such-program-here$"),
    (["--motion", "--on-event", "./hook.sh"], r"^--on-event ./hook.sh: no such executable file: ./hook.sh$"),
    (["--on-event", "true"], r"^--on-event true: runs as motion events begin and end; it needs --motion$"),
    (["--motion", "--on-event", "echo 'x"], r"^--on-event \"echo 'x\": cannot be split into words"),
    (["--on-event-timeout", "0"], r"^--on-event-timeout 0: must be more than 0$"),
    # A password is never shown, not even in the URL that is refused.
    (["--mqtt", "mqtts://cam:s3cret@broker:1883/a/+/b"], r"^--mqtt mqtts://cam:\*\*\*@broker:1883/a/\+/b: the prefix "
                                                         r"'a/\+/b' is no MQTT topic"),
    (["--mqtt", "http://cam:s3cret@broker"], r"^--mqtt http://cam:\*\*\*@broker: expected an mqtt:// or mqtts:// URL$"),
    (["--mqtt", "mqtt://:s3cret@:1883"], r"^--mqtt mqtt://:\*\*\*@:1883: names no broker"),
    (["--mqtt", "mqtt://broker:99999"], r"^--mqtt mqtt://broker:99999: expected mqtt://"),
    (["--mqtt-discovery"], r"^--mqtt-discovery homeassistant: publishes to the MQTT broker; it needs --mqtt$"),
    (["--mqtt", "mqtt://cam:s3cret@broker", "--mqtt-discovery", "ha/+"], r"^--mqtt-discovery ha/\+: is no MQTT topic "
                                                                         r"prefix: no \+, # or empty level$"),
    (["--broker", "mqtt://cam:s3cret@broker"], r"^unrecognized arguments: --broker mqtt://cam:\*\*\*@broker(; did you mean --\S+\?)?$"),
    # A notification service's token is its password.
    (["--motion", "--notify", "nosuch://tok3n@x"], r"^--notify nosuch://\*\*\*: is no URL of a notification service"),
    (["--notify", "ntfy://topic"], r"^--notify ntfy://topic: tells of motion events; it needs --motion$"),
    (["--motion", "--notify", "ntfy://topic", "--notify-cooldown", "-1"], r"^--notify-cooldown -1: must be 0 or more"),
    (["--motion", "--notify", "ntfy://topic", "--public-url", "ftp://view"], r"^--public-url ftp://view: expected http"),
    (["--notfy", "tgram://123456789:AAs3cret/42"], r"^unrecognized arguments: --notfy tgram://\*\*\*/42/"),
    (["--min-aera", "800"], r"^unrecognized arguments: --min-aera 800; did you mean --min-area\?$"),
    (["--detect-widht=320"], r"^unrecognized arguments: --detect-widht=320; did you mean --detect-width\?$"),
])
def test_usage_errors_write_nothing(tmp_path, clip, args, message):
    proc = quarrin("record", clip, tmp_path / "out" / "o.avi", *args)
    assert proc.returncode == 2
    assert re.search(message, error_line(proc)), proc.stderr
    assert proc.stdout == ""
    assert sorted(os.listdir(tmp_path)) == ["in.avi"]


@pytest.mark.parametrize("source, output, message", [
    ("missing.avi", "o.avi", r"^SOURCE missing.avi: no such file"),
    (".", "o.avi", r"^SOURCE \.: is a directory"),
    ("-1", "o.avi", r"^SOURCE -1: a camera index is 0 or more"),
    ("in.avi", "sub", r"^OUTPUT sub: is a directory"),
    ("in.avi", "noext", r"^OUTPUT noext: needs an extension"),
    ("in.avi", "in.avi/o.avi", r"^OUTPUT in.avi/o.avi: .*in.avi is a file, not a directory"),
    # Containers that keep fewer frames than written are refused after a scratch write.
    ("in.avi", "o.png", r"^OUTPUT o.png: a .png file with MJPG video gives back 1 of 5 frames written; "
                        r".avi \(MJPG\) works$"),
    ("in.avi", "o.ts", r"^OUTPUT o.ts: a .ts file with MJPG video gives back 0 of 5 frames written"),
])
def test_bad_paths_are_usage_errors(tmp_path, clip, source, output, message):
    os.chdir(tmp_path)
    (tmp_path / "sub").mkdir()
    proc = quarrin("record", source, output)
    assert proc.returncode == 2
    assert re.search(message, error_line(proc)), proc.stderr
    assert sorted(os.listdir(tmp_path)) == ["in.avi", "sub"]


@pytest.mark.parametrize("content, args, message", [
    (os.urandom(512), [], r"^cannot open .*bad.avi as a video$"),
    (b"", [], r"^.*bad.avi is empty$"),
    (None, ["--fourcc", "ABCD"], r"^OpenCV cannot write ABCD video into a .avi file"),
    (None, ["--fourcc", "ABCD", "--debug"], None),
    (None, ["--min-free", "1000T"], r"^free space on the file system of .* is [\d.]+\w, below --min-free 1000.0T: "
                                    r"nothing was recorded$"),
])
def test_runtime_failures_exit_1(tmp_path, clip, content, args, message):
    src = clip
    if content is not None:
        src = tmp_path / "bad.avi"
        src.write_bytes(content)
    proc = quarrin("record", src, tmp_path / "out" / "o.avi", *args)
    assert proc.returncode == 1
    if message is None:  # --debug: the whole traceback
        assert "Traceback (most recent call last)" in proc.stderr and "RecordingError" in proc.stderr
    else:
        assert re.search(message, error_line(proc)), proc.stderr
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("box, text, box_bgr, text_bgr", [
    ("red", "#00ff00", (0, 0, 255), (0, 255, 0)),
    ("#1e90ff", "yellow", (255, 144, 30), (0, 255, 255)),
    ("navy", "white", (128, 0, 0), (255, 255, 255)),
])
def test_overlay_colours_by_name_and_hex(tmp_path, box, text, box_bgr, text_bgr):
    src = videos.write_clip(tmp_path / "in.avi", [np.full((60, 240, 3), 40, np.uint8)] * 2)
    out = tmp_path / "t.avi"
    proc = quarrin("record", src, out, "--timestamp", "--box-colour", box, "--text-colour", text,
                   "--text-at", "4,30", "--font-scale", "0.5", "-q")
    assert proc.returncode == 0, proc.stderr
    frame = videos.read_all(out)[0].astype(int)
    stamp = csv_rows(str(out) + ".csv")[0][2]
    (tw, th), _ = cv2.getTextSize(stamp, cv2.FONT_HERSHEY_SIMPLEX, 0.5, 2)
    box_area = frame[30 - th:30, 4:4 + tw]  # the box: from the text's origin up and right

    def share(colour):
        return (np.abs(box_area - colour).max(axis=2) < 40).mean()
    # MJPG blurs the colours of small text; these shares hold with wide margins for wrong colours.
    assert share(box_bgr) > 0.2
    assert share(text_bgr) > 0.05
    assert (np.abs(frame[45:, :] - 40) < 10).all()  # nothing drawn below the text


@pytest.fixture(scope="module")
def long_clip(tmp_path_factory):
    return videos.moving_clip(tmp_path_factory.mktemp("long") / "long.avi", 3000, width=320, height=240)


# SIGTERM (a service stop, `timeout`, `kill`) stops a recording as Ctrl-C does, in either driver.
@pytest.mark.parametrize("ext, sig, status, driver", [
    (".avi", signal.SIGINT, 130, []), (".mp4", signal.SIGINT, 130, []),  # .mp4: H.264 where PyAV is installed
    (".avi", signal.SIGTERM, 143, []), (".mkv", signal.SIGTERM, 143, ["--no-pipeline"]),
])
def test_ctrl_c_finalises_files_and_exits_130(tmp_path, long_clip, ext, sig, status, driver):
    src = long_clip
    out = tmp_path / ("rec" + ext)
    code, lines, err = interrupt_after_first_segment(
        [sys.executable, "-u", "-m", "quarrin", "record", src, str(out), "--timestamp", "-v", *driver], sig=sig,
        preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    assert code == status, err
    assert "Caught keyboard interrupt" in lines
    saved, read, files = map(int, SUMMARY.match(lines[-1]).groups())
    assert 0 < saved == read < 3000 and files == 1
    word = "interrupted" if sig == signal.SIGINT else "terminated"
    assert err.splitlines() == ["quarrin: %s; the files above are complete" % word]
    assert [int(r[0]) for r in csv_rows(str(out) + ".csv")] == list(range(saved))
    assert len(videos.read_all(out)) == saved
    if ext == ".mp4" and importlib.util.find_spec("av"):
        assert videos.stream_times(out)[0] == "h264"


@pytest.mark.parametrize("talk", [[], ["-v"]])
def test_damaged_input_warns_once_and_keeps_the_libraries_lines_off_the_terminal(tmp_path, talk):
    src = tmp_path / "in.avi"
    videos.moving_clip(src, 40, width=160, height=120)
    data = bytearray(src.read_bytes())
    for at in range(len(data) * 3 // 10, len(data) * 6 // 10, 97):
        data[at] ^= 0x55  # bit flips all over the frames
    src.write_bytes(bytes(data[:len(data) * 6 // 10]))  # and the file cut short
    proc = quarrin("record", src, tmp_path / "o.avi", *talk)
    assert proc.returncode == 0, proc.stderr
    saved, read, _ = map(int, SUMMARY.match(proc.stdout.splitlines()[-1]).groups())
    err = proc.stderr.splitlines()
    assert err[0] == "quarrin: warning: %s: %d of 40 declared frames could be read" % (src, read)
    library = [line for line in proc.stdout.splitlines() if line.startswith("[")]
    if talk:  # shown with -v, among the recorder's own lines
        assert len(err) == 1 and library
    else:
        assert not library and len(err) == 2
        assert re.fullmatch(r"quarrin: \d+ lines? of OpenCV's and FFmpeg's own log not shown \(-v shows them\)", err[1])


@pytest.mark.parametrize("args, status, message", [
    (["record", "IN", "o.mp4", "--codec", "h264"], 2, "--codec h264: H.264 needs PyAV: pip install 'quarrin[h264]'"),
    (["record", "IN", "o.mkv", "--speed", "fast"], 2, "--speed fast: H.264 needs PyAV: pip install 'quarrin[h264]'"),
    (["batch", "IN", "--out", "b", "--codec", "h264"], 2, "--codec h264: H.264 needs PyAV"),
    (["export", "IN", "c.mp4", "--camera", "in", "--since", "today", "--until", "today"], 1,
     "exporting a clip needs PyAV: pip install 'quarrin[h264]'"),
    (["record", "IN", "o.mp4", "-q"], 0, None),  # the default: OpenCV's mp4v, as before
    (["record", "IN", "o.avi", "--mqtt", "mqtt://cam:s3cret@127.0.0.1"], 2,
     "--mqtt mqtt://cam:***@127.0.0.1: needs the MQTT client: pip install 'quarrin[mqtt]'"),
])
def test_without_pyav(tmp_path, clip, args, status, message):
    block = "import sys; sys.modules['av'] = sys.modules['paho'] = None; from quarrin.cli import main; sys.exit(main(sys.argv[1:]))"
    proc = subprocess.run([sys.executable, "-c", block] + [str(clip) if a == "IN" else a for a in args],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == status, proc.stderr
    if message:
        assert error_line(proc).startswith(message)
        assert sorted(os.listdir()) == []
    else:
        assert len(videos.read_all("o.mp4")) == len(csv_rows("o.mp4.csv")) == 12


@pytest.mark.parametrize("command", ["record", "batch", "scan"])
def test_help_states_the_defaults_of_the_option_table(command):
    from quarrin import cli, options

    parser = cli.build_parser()
    sub = next(a for a in parser._actions if a.dest == "command").choices[command]
    helps = {a.option_strings[-1]: a.help for a in sub._actions if a.option_strings}
    for o in options.OPTIONS:
        if command == "scan" and not o.scan:
            assert o.flag not in helps
            continue
        shown = helps[o.flag]
        if command != "record" and not o.batch:
            assert shown == "==SUPPRESS==", o.flag
        else:
            assert shown.endswith("(default: %s)" % o.default_text(command == "scan")), o.flag
    if command == "scan":  # scan's own defaults find stretches of motion, not single frames
        assert helps["--after"].endswith("(default: 2)") and helps["--min-event"].endswith("(default: 0.1)")
    # Options outside the table (jobs, report, verbosity) state theirs as well.
    missing = [f for f, h in helps.items() if h not in (None, "==SUPPRESS==") and f != "--help"
               and "(default:" not in h and "required" not in h]
    assert missing == []
    assert quarrin(command, "--help").returncode == 0


def test_console_script_and_no_command():
    script = Path(sys.executable).with_name("quarrin")
    if not script.exists():
        pytest.skip("no console script: the package is not installed in %s" % sys.prefix)
    proc = subprocess.run([str(script), "--help"], capture_output=True, text=True)
    assert proc.returncode == 0 and "record" in proc.stdout and "batch" in proc.stdout
    proc = subprocess.run([str(script)], capture_output=True, text=True)
    assert proc.returncode == 2
    assert proc.stderr == ("quarrin: error: choose a command: record, batch, scan, check, events, export or serve "
                           "(see quarrin --help)\n")


@pytest.mark.parametrize("args, message", [
    # A mistyped command or option gets the nearest of the command that was given, as a config key does.
    (["recrod", "in.avi", "o.mp4"], r"^argument COMMAND: invalid choice: 'recrod' .*; did you mean record\?$"),
    (["--verison"], r"^unrecognized arguments: --verison; did you mean --version\?$"),
    (["events", ".", "--sinse", "today"], r"^unrecognized arguments: --sinse today; did you mean --since\?$"),
    (["check", ".", "--repiar"], r"^unrecognized arguments: --repiar; did you mean --repair\?$"),
    (["serve", ".", "--lisen", "127.0.0.1:1"], r"did you mean --listen\?$"),
    (["events", ".", "--repair"], r"^unrecognized arguments: --repair$"),  # check's, not events'
    (["frobnicate"], r"^argument COMMAND: invalid choice: 'frobnicate' \(choose from [^;]*$"),
    # An export's own words are checked before any index is made.
    (["export", ".", "clip.avi", "--event", "x"], r"^OUTPUT clip.avi: a clip is written as .mp4 or .mkv$"),
    (["export", ".", "c.mp4", "--event", "x", "--since", "today"], r"^--event names its camera and times: give no "
                                                                    r"--since$"),
    (["export", ".", "c.mp4", "--camera", "door", "--until", "today"], r"\(missing: --since\)$"),
    (["export", ".", "c.mp4", "--camera", "door", "--since", "soon", "--until", "today"],
     r"^--since soon: is not a time"),
    (["export", ".", "c.mp4", "--evnet", "x"], r"did you mean --event\?$"),
    (["export", "c.mp4"], r"the following arguments are required: OUTPUT$"),
])
def test_mistyped_words_get_the_nearest(tmp_path, args, message):
    proc = subprocess.run([sys.executable, "-m", "quarrin"] + args, capture_output=True, text=True, cwd=tmp_path)
    assert proc.returncode == 2
    assert re.search(message, error_line(proc)), proc.stderr
    assert os.listdir(tmp_path) == []


def test_version_is_the_installed_distributions():
    from importlib import metadata

    proc = quarrin("--version")
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "quarrin %s\n" % metadata.version("quarrin"), "")
