"""An MQTT broker for the tests: the system's mosquitto on a free port of 127.0.0.1, with a
config file of its own and one user, and a subscriber that keeps what it receives.

    def test_x(broker):                     # skipped, with one line, without /usr/sbin/mosquitto
        url = broker.url("home/cams")       # mqtt://cam:PASSWORD@127.0.0.1:PORT/home/cams
        with Subscriber(broker, "home/#") as sub:
            ...
            sub.wait(lambda got: ("home/availability", b"offline") in sub.pairs())
        broker.stop(); broker.start()       # goes away, and comes back on the same port
"""
import os
import shutil
import subprocess
import threading
import time

import pytest

from mjpeg_server import _free_port
import parts

MOSQUITTO = "/usr/sbin/mosquitto"
USER, PASSWORD = "cam", "pass:w@rd/1"


class Mosquitto:
    def __init__(self, folder):
        self.folder, self.port, self.proc = str(folder), _free_port(), None
        passwords = os.path.join(self.folder, "passwords")
        subprocess.run([shutil.which("mosquitto_passwd") or "/usr/bin/mosquitto_passwd", "-c", "-b", passwords, USER,
                        PASSWORD], check=True, capture_output=True)
        self.config = os.path.join(self.folder, "mosquitto.conf")
        with open(self.config, "w") as f:
            # Run as whoever runs the tests (as root it would turn into the user mosquitto); no
            # retained message outlives a stop.
            f.write("user %s\nlistener %d 127.0.0.1\nallow_anonymous false\npassword_file %s\npersistence false\n"
                    % (_me(), self.port, passwords))

    def url(self, prefix="", password=PASSWORD):
        from urllib.parse import quote

        return "mqtt://%s:%s@127.0.0.1:%d/%s" % (USER, quote(password, safe=""), self.port, prefix)

    def start(self):
        self.proc = subprocess.Popen([MOSQUITTO, "-c", self.config], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        import socket

        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), 0.2).close()
                return self
            except OSError:
                if self.proc.poll() is not None:
                    break
                time.sleep(0.05)
        raise RuntimeError("mosquitto did not start on port %d" % self.port)

    def stop(self):
        if self.proc is not None:
            self.proc.terminate()
            self.proc.wait(10)
            self.proc = None


def _me():
    import pwd

    return pwd.getpwuid(os.getuid()).pw_name


@pytest.fixture
def broker(tmp_path):
    if not os.access(MOSQUITTO, os.X_OK):
        parts.missing("no MQTT broker (%s; scripts/setup-system.sh installs it)" % MOSQUITTO)
    parts.module("paho.mqtt.client", "paho-mqtt is not installed")
    folder = tmp_path / "broker"
    folder.mkdir()
    found = Mosquitto(folder).start()
    yield found
    found.stop()


class Subscriber:
    """Subscribes to `topic` (again at each reconnection) and keeps (topic, payload, retained)."""

    def __init__(self, broker, topic):
        import paho.mqtt.client as mqtt

        self.got, self.lock, self.ready = [], threading.Lock(), threading.Event()
        self.client = mqtt.Client(mqtt.CallbackAPIVersion.VERSION2)
        self.client.username_pw_set(USER, PASSWORD)
        self.client.reconnect_delay_set(0.2, 1)
        self.client.on_connect = lambda c, u, f, reason, p: c.subscribe(topic, qos=1)
        self.client.on_subscribe = lambda c, u, mid, reasons, p: self.ready.set()
        self.client.on_message = self._message
        self.client.connect_async("127.0.0.1", broker.port)
        self.client.loop_start()
        assert self.ready.wait(20), "the subscriber did not get in"

    def _message(self, client, userdata, message):
        with self.lock:
            self.got.append((message.topic, message.payload, message.retain))

    def pairs(self, topic=None):
        with self.lock:
            return [(t, p) for t, p, _ in self.got if topic is None or t == topic]

    def payloads(self, topic):
        return [p for _, p in self.pairs(topic)]

    def wait(self, condition, timeout=30):
        deadline = time.monotonic() + timeout
        while not condition() and time.monotonic() < deadline:
            time.sleep(0.02)
        return condition()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.client.disconnect()
        self.client.loop_stop()
