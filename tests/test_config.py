"""The service's cameras file (quarrin serve --config): every fault reported at once before anything
starts, and --check printing what each camera resolves to, passwords masked."""
import os

import pytest

import parts
from mjpeg_server import _free_port
from test_service import GOOD, quarrin

pytestmark = pytest.mark.not_in("asan")
parts.module("aiohttp", "quarrin serve needs the web extra")


@pytest.mark.parametrize("body, said", [
    ('[cameras.door]\nsource = "{url}"\noutput = "rec/door.avi"\ntreshold = 3\n',
     "cameras.door: treshold: unknown key; did you mean threshold?"),
    ('[cameras.door]\nsource = "{url}"\noutput = "rec/door.avi"\nmin_area = -2\n',
     "cameras.door: min_area = -2: must be between"),
    ('[cameras.door]\noutput = "rec/door.avi"\n', "cameras.door: source: missing"),
    ('[cameras.door]\nsource = "{url}"\n', "cameras.door: output: missing"),
    ('[cameras.door]\nsource = "{url}"\noutput = "rec/door.avi"\n[cameras.yard]\nsource = "{url}"\n'
     'output = "rec/../rec/door.avi"\n', "cameras.yard: output: {tmp}/rec/door.avi is camera door's output as well"),
    # Names that can overlap: one camera's budget (or repair) would take the other's files for its own.
    ('[cameras.door]\nsource = "{url}"\noutput = "same/cam.mp4"\nkeep_size = "1K"\n[cameras.yard]\n'
     'source = "{url}"\noutput = "same/cam_%Y%m%d.mp4"\n', "cameras.yard: output: {tmp}/same/cam_%Y%m%d.mp4 and "
     "camera door's output {tmp}/same/cam.mp4 can name the same file ({tmp}/same/cam_20000101.mp4)"),
    ('[cameras.door]\nsource = "{url}"\noutput = "d/%Y/Door-%H.mp4"\n[cameras.yard]\nsource = "{url}"\n'
     'output = "d/2026/door-07.mp4"\n', "cameras.yard: output: {tmp}/d/2026/door-07.mp4 and camera door's"),
    ('[defaults]\nmotion = true\ninterval = 2\n[cameras.door]\nsource = "{url}"\noutput = "rec/door.avi"\n',
     "cameras.door: motion and interval cannot be combined"),
    ('[cameras.door]\nsource = "{url}"\noutput = "rec/door.avi"\nlive_fps = 0\n',
     "cameras.door: live_fps = 0: must be more than 0"),
    ('[cameras.door]\nsource = "door.avi"\noutput = "rec/door.avi"\n', "cameras.door: source = {tmp}/door.avi: no such file"),
    ('[default]\n[cameras.door]\nsource = "{url}"\noutput = "rec/door.avi"\n', "[default]: unknown table; did you mean defaults?"),
    ('[cameras."a/b"]\nsource = "{url}"\noutput = "rec/door.avi"\n', 'cameras."a/b": a camera\'s name must not'),
    ('[notify]\ncomand = "true"\n[cameras.door]\nsource = "{url}"\noutput = "rec/door.avi"\n',
     "notify: comand: unknown key; did you mean command?"),
    ('[cameras.door]\nsource = "{url}"\noutput = "rec/door.avi"\non_event_timeout = -1\n',
     "cameras.door: on_event_timeout: must be more than 0"),
    ('[notify]\nurls = ["nosuch://s3cret"]\n[cameras.door]\nsource = "{url}"\noutput = "rec/door.avi"\n',
     "notify: urls: is no URL of a notification service Apprise knows (SERVICE://..., e.g. ntfy://TOPIC) (nosuch://***)"),
    ('[cameras.door]\nsource = "{url}"\noutput = "rec/door.avi"\nnotify_cooldown = -5\n',
     "cameras.door: notify_cooldown: must be 0 or more"),
    ('[cameras.door\n', "not TOML"),
    # Segments with events are kept longer than the others, never shorter.
    ('[cameras.door]\nsource = "{url}"\noutput = "rec/door.avi"\nkeep_days = 3\nkeep_event_days = 2\n',
     "cameras.door: keep_event_days = 2.0: is shorter than keep_days 3: segments with events would go before"),
    ('[storage]\nmax_sise = "1G"\n[cameras.door]\nsource = "{url}"\noutput = "rec/door.avi"\n',
     "storage: max_sise: unknown key; did you mean max_size?"),
    ('[storage]\nmin_free = "lots"\n[cameras.door]\nsource = "{url}"\noutput = "rec/door.avi"\n',
     "storage: min_free = 'lots': expected a size such as 500M or 20G"),
    ('[storage]\nmax_size = "900000T"\n[cameras.door]\nsource = "{url}"\noutput = "rec/door.avi"\n',
     "storage: max_size = 900000.0 TiB: more than the "),
    ('[storage]\nmin_free = "900000T"\n[cameras.door]\nsource = "{url}"\noutput = "rec/door.avi"\n',
     "storage: min_free = 900000.0 TiB: more than the file system of {tmp} holds"),
    # A zone's own table; a model file next to the cameras file.
    ('[cameras.door]\nsource = "{url}"\noutput = "rec/door.avi"\nmotion = true\n[cameras.door.zones]\n'
     'step = [[0, 0], [4, 0]]\n', "cameras.door: zones = step=0,0,4,0: zone step: a polygon needs at least three "
                                  "points, not 2"),
    ('[cameras.door]\nsource = "{url}"\noutput = "rec/door.avi"\nmotion = true\nobjects = ["car"]\n'
     'detector = "models/cars.onnx"\n', "cameras.door: detector = {tmp}/models/cars.onnx: no such file"),
    ('[cameras.door]\nsource = "{url}"\noutput = "rec/door.avi"\nmotion = true\nrequire_zone = ["step"]\n',
     "cameras.door: require_zone = step: is no zone; give the zone with zones first"),
])
def test_faults_of_the_file_are_all_reported_and_nothing_starts(tmp_path, body, said):
    url = "http://127.0.0.1:9/video"
    text = body.format(url=url)
    # Each file holds a second fault as well: both are reported.
    if "[cameras.door]" in text and "not TOML" not in said:
        text += '[cameras.back]\nsource = "{url}"\noutput = "back.avi"\nsegmnt_frames = 3\n'.format(url=url)
    config = tmp_path / "cameras.toml"
    config.write_text(text)
    done = quarrin("serve", "--config", str(config), "--listen", "127.0.0.1:%d" % _free_port(), timeout=30)
    assert done.returncode == 2, done.stderr
    lines = done.stderr.splitlines()
    assert any(said.format(tmp=tmp_path) in line for line in lines), lines
    if "[cameras.door]" in text and "not TOML" not in said:
        assert any("cameras.back: segmnt_frames: unknown key; did you mean segment_frames?" in x for x in lines)
    assert all(line.startswith("quarrin: error: ") for line in lines)
    assert sorted(os.listdir(tmp_path)) == ["cameras.toml"]   # nothing written


def test_check_prints_every_resolved_option_with_passwords_masked(tmp_path):
    from quarrin import options
    from quarrin.service.config import _toml

    config = tmp_path / "cameras.toml"
    config.write_text(GOOD.format(url="http://user:s3cret@127.0.0.1:9/video") + "threshold = 40\nlive_width = 320\n"
                      '[cameras.yard]\nsource = "http://127.0.0.1:9/video"\noutput = "rec/yard.avi"\nmotion = true\n'
                      'after = 1\nobjects = [" person"]\nrequire_zone = "drive"\n'
                      'notify = ["json://u:s3cret@127.0.0.1:9/h", "tgram://123456789:AAs3cret/42"]\n[cameras.yard.zones]\n'
                      'drive = [[0, 0], [40, 0], [40, 30]]\n"front door" = "0,0, 5,0,5,5"\n'
                      '[storage]\nmax_size = "1536M"\n')
    done = quarrin("serve", "--config", str(config), "--check")
    assert done.returncode == 0, done.stderr
    assert "s3cret" not in done.stdout
    # The budget over all cameras, as it applies it, and the file system it watches.
    assert _toml().loads(done.stdout)["storage"] == {"max_size": "1.5 GiB"}
    assert "# min_free: no limit" in done.stdout and "\n# the file system of %s: " % tmp_path in done.stdout
    door, yard = (_toml().loads(done.stdout)["cameras"][name] for name in ("door", "yard"))
    # A motion camera keeps events with some context, not single frames, unless told otherwise.
    assert [(c["motion"], c["before"], c["after"], c["min_event"]) for c in (door, yard)] == [
        (False, 0, 0, 0), (True, 2, 1, 0.5)]
    assert door["source"] == "http://user:***@127.0.0.1:9/video"
    assert door["output"] == str(tmp_path / "rec" / "door.avi")
    assert (door["threshold"], door["stall"], door["reconnect"], door["live_width"], door["live_fps"]) == (40, 1, 60, 320, 2.0)
    # Objects and zones as they are used: the detector just person gets, each zone's points.
    assert [(c["objects"], c.get("detector"), c["zones"], c["require_zone"]) for c in (door, yard)] == [
        ([], None, {}, []),
        (["person"], "hog", {"drive": [[0, 0], [40, 0], [40, 30]], "front door": [[0, 0], [5, 0], [5, 5]]}, ["drive"])]
    listed = set(door) | {line.split(":")[0][2:] for line in done.stdout.splitlines() if line.startswith("# ")}
    assert set(options.FIELDS) <= listed
    assert not os.path.exists(tmp_path / "rec")
