"""The cameras file of ``quarrin serve --config FILE``: TOML, read and checked before anything starts.

    [defaults]              # every camera's, unless its own table says otherwise
    motion = true
    live_width = 640
    [cameras.door]          # one table per camera; its name names the camera
    source = "rtsp://user:pass@192.0.2.10/stream"
    output = "door/%Y-%m-%d/door-%H%M%S.mp4"
    [web]                   # listen, password_file, tls_cert, tls_key: as serve's options; public_url
    [notify]                # handed to `notify_options` for each camera
    [storage]               # one budget over every camera's output: max_size, min_free

A camera's keys are the record options' keyword names (quarrin.options.OPTIONS: an option added
there works here at once), `source`, `output`, and the service's own (quarrin.options.SERVICE_OPTIONS:
`live_width`, `live_fps`).
Relative paths (an output, a file source, a mask, the [web] files) are relative to the file's
folder. Every fault is found, not only the first: `load` raises `ConfigError` with one line each,
naming the camera and the key.
"""
import dataclasses
import difflib
import json
import os
import typing

from quarrin import options as _options
from quarrin.errors import UsageError

SERVICE_KEYS: dict[str, typing.Any] = {o.name: o.default for o in _options.SERVICE_OPTIONS}
CAMERA_ONLY_KEYS = ("source", "output")
TABLES = ("defaults", "cameras", "web", "notify", "storage")
STORAGE_KEYS = ("max_size", "min_free")
WEB_KEYS = ("listen", "password_file", "tls_cert", "tls_key", "public_url")
_WEB_PATHS = ("password_file", "tls_cert", "tls_key")


class ConfigError(Exception):
    """The faults of a cameras file, one line each (`lines`)."""

    def __init__(self, path, lines):
        self.path, self.lines = path, list(lines)
        super().__init__("\n".join(self.lines))


@dataclasses.dataclass(frozen=True)
class Camera:
    """One camera of the file: its `record` keywords (`options`, as written, paths made absolute;
    `checked`, the quarrin.options.Options they give) and its live view's size and rate."""
    name: str
    source: str
    output: str
    options: dict
    live_width: int = SERVICE_KEYS["live_width"]
    live_fps: float = SERVICE_KEYS["live_fps"]
    checked: typing.Any = dataclasses.field(default=None, compare=False)

    def __post_init__(self):
        if self.checked is None:
            object.__setattr__(self, "checked", _options.check_record_options(**self.options))

    def settings(self):
        """What a change of restarts the camera's recorder."""
        return (self.source, self.output, sorted(self.options.items(), key=lambda kv: kv[0]), self.live_width,
                self.live_fps)

    @property
    def shown(self):
        return _options.shown_source(self.source)


@dataclasses.dataclass(frozen=True)
class Config:
    path: str
    cameras: dict          # name -> Camera, in the file's order
    web: dict              # the [web] table, its paths made absolute
    notify: dict           # the [notify] table as written
    storage: dict = dataclasses.field(default_factory=dict)  # [storage]: max_size, min_free in bytes (or absent)


def notify_options(table, camera_table, camera, folder):
    """The record keywords the [notify] table, and the camera's own keys of the notifiers, give
    camera `camera`, and the error lines of either."""
    from quarrin.listeners import registry

    return registry.notify_options(table, camera_table, camera, folder)


def _notify_keys():
    """A camera's own keys that notify_options reads."""
    from quarrin.listeners import registry

    return registry.camera_keys()


def _toml():
    try:
        import tomllib  # type: ignore[import-not-found]  # (3.11 on; the types are 3.10's)
    except ModuleNotFoundError:  # Python 3.10
        import tomli as tomllib
    return tomllib


def _known_record_keys():
    return set(_options.FIELDS) | set(CAMERA_ONLY_KEYS) | set(SERVICE_KEYS) | set(_notify_keys())


def _suggest(key, known):
    close = difflib.get_close_matches(key, sorted(known), n=1, cutoff=0.6)
    return "; did you mean %s?" % close[0] if close else ""


def _absolute(folder, path):
    return os.path.normpath(os.path.join(folder, os.path.expanduser(path)))


def _is_file_source(source):
    from quarrin import sources

    return (isinstance(source, str) and "://" not in source and sources.camera_index(source) is None)


def _is_live(source):
    return "://" in source or source.startswith("/dev/")


def load(path):
    """The Config of the file at `path`; ConfigError listing every fault."""
    try:
        with open(path, "rb") as f:
            data = _toml().load(f)
    except OSError as exc:
        raise ConfigError(path, ["%s: %s" % (path, exc.strerror or exc)]) from None
    except ValueError as exc:  # tomllib.TOMLDecodeError
        raise ConfigError(path, ["%s: not TOML: %s" % (path, exc)]) from None
    folder = os.path.dirname(os.path.abspath(path))
    faults = []
    for table in data:
        if table not in TABLES or not isinstance(data[table], dict):
            what = "unknown table" if table not in TABLES else "must be a table"
            faults.append("[%s]: %s%s" % (table, what, _suggest(table, TABLES) if table not in TABLES else ""))
    defaults = data.get("defaults") if isinstance(data.get("defaults"), dict) else {}
    cameras_table = data.get("cameras") if isinstance(data.get("cameras"), dict) else {}
    web = data.get("web") if isinstance(data.get("web"), dict) else {}
    notify = data.get("notify") if isinstance(data.get("notify"), dict) else {}
    storage_table = data.get("storage") if isinstance(data.get("storage"), dict) else {}
    known = _known_record_keys()
    # The web view's address as the notified see it: what the notifications link to.
    told = dict(notify, public_url=web["public_url"]) if "public_url" in web and "public_url" not in notify else notify
    for key in defaults:
        if key not in known or key in CAMERA_ONLY_KEYS:
            why = "belongs in a camera's table" if key in CAMERA_ONLY_KEYS else "unknown key" + _suggest(key, known)
            faults.append("defaults: %s: %s" % (key, why))
    if not cameras_table:
        faults.append("cameras: no camera: add a [cameras.NAME] table with its source and output")
    cameras, outputs = {}, {}
    for name, table in cameras_table.items():
        if not isinstance(table, dict):
            faults.append("cameras.%s: must be a table with source and output" % name)
            continue
        if not name.strip() or any(c == "/" or not c.isprintable() for c in name):
            faults.append("cameras.%s: a camera's name must not be empty nor hold / or control characters"
                          % json.dumps(name))
            continue
        camera, found = _camera(name, defaults, table, told, folder, known)
        faults.extend(found)
        output = table.get("output")
        if isinstance(output, str) and output.strip():
            output = _absolute(folder, output)
            same = outputs.setdefault(output, name)
            if same != name:
                faults.append("cameras.%s: output: %s is camera %s's output as well" % (name, output, same))
        if camera is not None:
            cameras[name] = camera
    faults.extend(_overlapping(outputs))
    for key, value in web.items():
        if key not in WEB_KEYS:
            faults.append("web: %s: unknown key%s" % (key, _suggest(key, WEB_KEYS)))
        elif not isinstance(value, str) or not value.strip():
            faults.append("web: %s: expected a text" % key)
        elif key in _WEB_PATHS:
            web[key] = _absolute(folder, value)
    storage = _storage(storage_table, outputs, faults)
    if faults:
        raise ConfigError(path, list(dict.fromkeys(faults)))   # a [notify] fault once, not once a camera
    return Config(os.path.abspath(path), cameras, dict(web), notify, storage)


def _storage(table, outputs, faults):
    """The [storage] table's limits in bytes; its faults go to `faults`. A size that the file
    systems of the outputs could never hold is one."""
    from quarrin import layout

    storage = {}
    for key, value in table.items():
        if key not in STORAGE_KEYS:
            faults.append("storage: %s: unknown key%s" % (key, _suggest(key, STORAGE_KEYS)))
            continue
        try:
            storage[key] = _options.size_bytes(key, value)
        except UsageError as exc:
            faults.append("storage: %s = %r: %s" % (key, value, exc.reason))
    if not storage:
        return storage
    for output, name in outputs.items():
        try:
            layout.Pattern(output)
        except layout.Unfollowable as exc:
            faults.append("cameras.%s: output: the storage budget cannot tell its files from others: %s" % (name, exc))
    from quarrin.listeners.budget import show_bytes
    from quarrin.service.budget import file_systems

    found = file_systems(output_folders_of(outputs))
    whole = sum(total for _, total, _ in found)
    if found and storage.get("max_size", 0) > whole:
        faults.append("storage: max_size = %s: more than the %s the file system%s of the outputs can hold (%s)"
                      % (show_bytes(storage["max_size"]), show_bytes(whole), "" if len(found) == 1 else "s",
                         ", ".join("%s: %s" % (folder, show_bytes(total)) for folder, total, _ in found)))
    for folder, total, _ in found:
        if storage.get("min_free", 0) > total:
            faults.append("storage: min_free = %s: more than the file system of %s holds (%s)"
                          % (show_bytes(storage["min_free"]), folder, show_bytes(total)))
    return storage


def _overlapping(outputs):
    """A line for each camera whose output can name a file another camera's can (one camera's
    disk budget or repair would take the other's files for its own)."""
    from quarrin import layout

    found, seen = [], []
    for output, name in outputs.items():
        for earlier, other in seen:
            shared = layout.shared_name(output, earlier)
            if shared is not None:
                found.append("cameras.%s: output: %s and camera %s's output %s can name the same file (%s): give "
                             "each camera names of its own" % (name, output, other, earlier, shared))
                break
        seen.append((output, name))
    return found


def _line(name, key, exc):
    value = exc.value if isinstance(exc, UsageError) else None
    reason = exc.reason if isinstance(exc, UsageError) else str(exc)
    shown = "" if value is None else " = %s" % _options.shown_source(value) if isinstance(value, str) else \
        " = %r" % (value,)
    return "cameras.%s: %s%s: %s" % (name, key, shown, reason)


def _camera(name, defaults, table, notify, folder, known):
    """(Camera or None, faults) of one camera's table over the defaults."""
    faults = []
    merged = dict(defaults)
    for key, value in table.items():
        if key not in known:
            faults.append("cameras.%s: %s: unknown key%s" % (name, key, _suggest(key, known)))
        else:
            merged[key] = value
    for key in CAMERA_ONLY_KEYS:
        value = merged.get(key)
        if value is None:
            faults.append("cameras.%s: %s: missing" % (name, key))
        elif isinstance(value, int) and not isinstance(value, bool) and key == "source":
            merged[key] = str(value)
        elif not isinstance(value, str) or not value.strip():
            faults.append("cameras.%s: %s: expected a text" % (name, key))
    opts = {}
    notified = _notify_keys()
    for key, value in merged.items():
        if key in CAMERA_ONLY_KEYS or key in notified or key not in known:
            continue
        check = (_options.SERVICE_BY_NAME.get(key) or _options.BY_NAME[key]).check
        if _options.names_a_file(key, value):
            value = _absolute(folder, value)
        try:
            check(key, value)
        except UsageError as exc:
            faults.append(_line(name, key, exc))
            continue
        opts[key] = value
    if "name" in _options.BY_NAME and "name" not in opts:
        opts["name"] = name
    if opts.get("motion"):   # events a person watches, not single frames (quarrin record's defaults)
        for key, value in _options.SERVICE_DEFAULTS.items():
            opts.setdefault(key, value)
    extra, said = notify_options(notify, {k: v for k, v in merged.items() if k in notified}, name, folder)
    faults.extend(said)
    if faults:
        return None, faults
    for key, value in extra.items():
        opts.setdefault(key, value)
    source, output = merged["source"], _absolute(folder, merged["output"])
    if _is_file_source(source):
        source = _absolute(folder, source)
    live = {key: _options.SERVICE_BY_NAME[key].check(key, opts.pop(key, SERVICE_KEYS[key])) for key in SERVICE_KEYS}
    # The options together, and against their source's kind and the output; nothing is opened.
    try:
        from quarrin import sources

        checked = _options.check_record_options(**opts)
        sources.reader_for(source, checked)
        _options.check_output(output)
    except UsageError as exc:
        key = exc.option if exc.option in known else "options"
        return None, [_line(name, key, exc) if exc.option else "cameras.%s: %s" % (name, exc.reason)]
    return Camera(name, source, output, opts, live["live_width"], live["live_fps"], checked), []


def output_folders(config, paths=()):
    """The folders the web view serves: each camera's output folder (up to its first strftime
    field) and `paths`, none inside another."""
    return output_folders_of([camera.output for camera in config.cameras.values()], paths)


def output_folders_of(outputs, paths=()):
    """The folders of `outputs` (up to the first strftime field of each) and `paths`, none inside another."""
    found = [os.path.abspath(p) for p in paths]
    for output in outputs:
        head = output.split("%", 1)[0]
        found.append(os.path.dirname(head) if "%" in output else os.path.dirname(output))
    kept = []
    for folder in sorted(set(found), key=len):
        if not any(folder == k or folder.startswith(os.path.join(k, "")) for k in kept):
            kept.append(folder)
    return kept


# ---- --check: each camera's resolved options ----------------------------------------------------

def _toml_value(value):
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (int, float)):
        return repr(value)
    if isinstance(value, (tuple, list)):
        return "[%s]" % ", ".join(_toml_value(v) for v in value)
    if isinstance(value, dict):
        return "{ %s }" % ", ".join("%s = %s" % (_key(k), _toml_value(v)) for k, v in value.items()) if value else "{}"
    return json.dumps(str(value), ensure_ascii=False)


# Shown as they are used, not as written: the detector a list of just person gets, the zones' points.
_AS_USED = {"objects": list, "detector": lambda d: d, "require_zone": list,
            "zones": lambda zones: {z.name: [list(p) for p in z.points] for z in zones}}


def resolved(config, disabled=()):
    """Each camera's every option as it will record, in TOML: one [cameras.NAME] table each, the
    defaults it takes included (those without a value commented out); passwords masked. A camera
    of `disabled` (switched off from the web view) says so first."""
    lines = []
    for camera in config.cameras.values():
        lines.append("[cameras.%s]" % _key(camera.name))
        if camera.name in disabled:
            lines.append("# disabled from the web view: not recorded until it is enabled again")
        lines.append("source = %s" % _toml_value(camera.shown))
        lines.append("output = %s" % _toml_value(camera.output))
        for option in _options.OPTIONS:
            value = camera.options.get(option.name, option.default)
            if option.name in _AS_USED:
                value = _AS_USED[option.name](getattr(camera.checked, option.name))
            if value is None and option.name == "reconnect" and _is_live(camera.source):
                value = _options.LIVE_RECONNECT
            if value is None:
                lines.append("# %s: %s" % (option.name, option.default_text()))
                continue
            if isinstance(value, str) and "://" in value:
                value = _options.shown_source(value)
            elif option.name == "notify_urls":   # a service's token is its password
                from quarrin.listeners.push import shown

                value = [shown(url) for url in value]
            lines.append("%s = %s" % (option.name, _toml_value(value)))
        for key in SERVICE_KEYS:
            lines.append("%s = %s" % (key, _toml_value(getattr(camera, key))))
        lines.append("")
    if config.storage:
        lines += _resolved_storage(config)
    return "\n".join(lines)


def _resolved_storage(config):
    """The [storage] table as the service's budget applies it, with the file systems it watches."""
    from quarrin.listeners.budget import show_bytes
    from quarrin.service.budget import file_systems

    lines = ["[storage]"]
    for folder, total, free in file_systems(output_folders(config)):
        lines.append("# the file system of %s: %s, %s free" % (folder, show_bytes(total), show_bytes(free)))
    for key in STORAGE_KEYS:
        value = config.storage.get(key)
        lines.append("%s = %s" % (key, _toml_value(show_bytes(value))) if value is not None else
                     "# %s: no limit" % key)
    lines.append("")
    return lines


def _key(name):
    return name if name.replace("_", "").replace("-", "").isalnum() and name.isascii() else json.dumps(name)
