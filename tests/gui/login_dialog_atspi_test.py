#!/usr/bin/python3
"""The GTK sign-in dialog as a screen reader and a keyboard-only user meet it.

The dialog runs in a process of its own (trelvo-login-dialog-host) with GTK's accessibility
bridge on; this test reads its accessible tree through AT-SPI (pyatspi), hears its
announcements, and types with real key events (xdotool, through XTEST), against the fake
service. Needs the private desktop of scripts/with-desktop.sh, whose session bus then carries
the accessibility bus as well. TRELVO_LOGIN_DIALOG_HOST and TRELVO_FAKE_SERVICE name the
programs.
"""

import faulthandler
import json
import os
import socket
import subprocess
import tempfile
import time
import unittest
import urllib.request
import warnings

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import GLib  # noqa: E402
import pyatspi  # noqa: E402

# pyatspi's own calls of libatspi's older names.
warnings.filterwarnings("ignore", category=DeprecationWarning, module="pyatspi")

HOST = os.environ.get("TRELVO_LOGIN_DIALOG_HOST", "")
FAKE_SERVICE = os.environ.get("TRELVO_FAKE_SERVICE", "")
DEMO_EMAIL = "demo@trelvo.example"
DEMO_PASSWORD = "trelvo123"
TITLE = "Trelvo - Giriş Yap"
WAIT_LIMIT = 30.0
TEST_LIMIT = 200.0


def wait_until(condition, limit=WAIT_LIMIT):
    """Runs the event loop, which delivers AT-SPI's events, until the condition holds."""
    context = GLib.MainContext.default()
    deadline = time.monotonic() + limit
    while True:
        value = condition()
        if value or time.monotonic() > deadline:
            return value
        if not context.iteration(False):
            time.sleep(0.02)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def walk(node):
    yield node
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if child is not None:
            yield from walk(child)


def states(node):
    # Read from the dialog itself: a cached state would hide the change under test.
    node.clear_cache()
    return node.getState()


def targets(node, relation_type):
    found = []
    for relation in node.getRelationSet():
        if relation.getRelationType() == relation_type:
            found += [relation.getTarget(i) for i in range(relation.getNTargets())]
    return found


def keys(*names):
    subprocess.run(["xdotool", "key", "--delay", "60", *names], check=True)


class FakeService:
    def __init__(self):
        self.dir = tempfile.TemporaryDirectory()
        ports = os.path.join(self.dir.name, "ports")
        self.process = subprocess.Popen(
            [FAKE_SERVICE, "--port-file", ports],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not wait_until(lambda: os.path.exists(ports), 15):
            raise RuntimeError("the fake service did not start")
        with open(ports) as f:
            self.port, self.control_port = (int(line) for line in f.read().split())
        self.base_url = f"http://127.0.0.1:{self.port}"

    def control(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(
            f"http://127.0.0.1:{self.control_port}{path}", data=data, method=method,
            headers={"Content-Type": "application/json", "Content-Length": str(len(data or b""))})
        with urllib.request.urlopen(request, timeout=10) as answer:
            return json.loads(answer.read() or b"null")

    def logins(self):
        return [r for r in self.control("GET", "/control/requests") if r["path"] == "/api/login"]

    def stop(self):
        self.process.terminate()
        self.process.wait(10)
        self.dir.cleanup()


class Dialog:
    """One dialog process, its accessible application, and its controls by role and name."""

    def __init__(self, base_url):
        environment = dict(os.environ)
        # scripts/with-desktop.sh keeps the bridge out of every other test.
        environment.pop("NO_AT_BRIDGE", None)
        self.process = subprocess.Popen([HOST, base_url], env=environment,
                                        stdout=subprocess.PIPE, text=True)
        try:
            self._attach()
        except BaseException:
            self.close()
            raise

    def _attach(self):
        self.app = wait_until(self._find_application)
        if not self.app:
            raise AssertionError("the dialog's application never reached the accessibility bus")
        self.window = wait_until(
            lambda: next((w for w in self._children(self.app) if w.name == TITLE), None))
        if not self.window:
            raise AssertionError(f"no window {TITLE!r} on the accessibility bus")
        self.email = self.find(pyatspi.ROLE_TEXT)
        self.password = self.find(pyatspi.ROLE_PASSWORD_TEXT)
        self.status = self.find(pyatspi.ROLE_ALERT)
        self.sign_in = self.find(pyatspi.ROLE_PUSH_BUTTON, "Giriş Yap")
        self.cancel = self.find(pyatspi.ROLE_PUSH_BUTTON, "İptal")
        window_id = subprocess.run(
            ["xdotool", "search", "--sync", "--all", "--onlyvisible", "--pid",
             str(self.process.pid), "--name", "Trelvo"],
            check=True, capture_output=True, text=True, timeout=WAIT_LIMIT).stdout.split()[0]
        subprocess.run(["xdotool", "windowfocus", "--sync", window_id], check=True,
                       timeout=WAIT_LIMIT)
        assert wait_until(lambda: self.focused() == self.email), "the e-mail field has the focus"

    def _find_application(self):
        desktop = pyatspi.Registry.getDesktop(0)
        return next((a for a in self._children(desktop)
                     if a.get_process_id() == self.process.pid), None)

    @staticmethod
    def _children(node):
        return [c for c in (node.getChildAtIndex(i) for i in range(node.childCount)) if c]

    def find(self, role, name=None):
        for node in walk(self.window):
            if node.getRole() == role and (name is None or node.name == name):
                return node
        raise AssertionError(f"no {role} {name or ''} in the dialog")

    def focused(self):
        self.window.clear_cache()
        return next((n for n in walk(self.window) if states(n).contains(pyatspi.STATE_FOCUSED)),
                    None)

    def fill(self, email, password):
        self.email.queryEditableText().setTextContents(email)
        self.password.queryEditableText().setTextContents(password)

    def status_text(self):
        return self.status.queryText().getText(0, -1)

    def outcome(self):
        """What the dialog's process printed once its window had gone."""
        out, _ = self.process.communicate(timeout=WAIT_LIMIT)
        return out.strip()

    def close(self):
        if self.process.poll() is None:
            self.process.kill()
        self.process.communicate()


class Announcements:
    """The texts that the dialog announces, in order, as a screen reader receives them."""

    def __init__(self):
        self.texts = []
        pyatspi.Registry.registerEventListener(self._heard, "object:announcement")

    def _heard(self, event):
        self.texts.append(event.any_data)

    def stop(self):
        pyatspi.Registry.deregisterEventListener(self._heard, "object:announcement")


class LoginDialogAccessibilityTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not HOST or not FAKE_SERVICE:
            raise unittest.SkipTest("run through ctest: TRELVO_LOGIN_DIALOG_HOST is not set")
        cls.service = FakeService()

    @classmethod
    def tearDownClass(cls):
        cls.service.stop()

    def setUp(self):
        # A call that the accessibility bus never answers shows where it hangs, and ends the run.
        faulthandler.dump_traceback_later(TEST_LIMIT, exit=True)
        self.addCleanup(faulthandler.cancel_dump_traceback_later)
        self.service.control("POST", "/control/reset")
        self.heard = Announcements()
        self.addCleanup(self.heard.stop)

    def open(self, base_url=None):
        dialog = Dialog(base_url or self.service.base_url)
        self.addCleanup(dialog.close)
        return dialog

    def test_tree_names_relations_and_reading_order(self):
        d = self.open()
        self.assertEqual(d.window.getRole(), pyatspi.ROLE_DIALOG)

        # The order a screen reader reads in is the order on the screen, top to bottom.
        shown = [(n.getRole(), n.name) for n in walk(d.window)
                 if n.getRole() in (pyatspi.ROLE_HEADING, pyatspi.ROLE_LABEL, pyatspi.ROLE_TEXT,
                                    pyatspi.ROLE_PASSWORD_TEXT, pyatspi.ROLE_ALERT,
                                    pyatspi.ROLE_PUSH_BUTTON)]
        self.assertEqual(shown, [
            (pyatspi.ROLE_HEADING, "Trelvo Masaüstü Bildirimleri"),
            (pyatspi.ROLE_LABEL, "E-posta:"),
            (pyatspi.ROLE_TEXT, "E-posta"),
            (pyatspi.ROLE_LABEL, "Şifre:"),
            (pyatspi.ROLE_PASSWORD_TEXT, "Şifre"),
            (pyatspi.ROLE_ALERT, ""),
            (pyatspi.ROLE_PUSH_BUTTON, "Giriş Yap"),
            (pyatspi.ROLE_PUSH_BUTTON, "İptal"),
        ])

        for field, label in ((d.email, "E-posta:"), (d.password, "Şifre:")):
            with self.subTest(field=field.name):
                labels = targets(field, pyatspi.RELATION_LABELLED_BY)
                self.assertEqual([t.name for t in labels], [label])
                self.assertEqual(targets(labels[0], pyatspi.RELATION_LABEL_FOR), [field])
                self.assertEqual(targets(field, pyatspi.RELATION_DESCRIBED_BY), [d.status])
        self.assertTrue(states(d.sign_in).contains(pyatspi.STATE_IS_DEFAULT))
        self.assertFalse(states(d.cancel).contains(pyatspi.STATE_IS_DEFAULT))

        # Tab follows the rows, and Alt with a label's underlined letter reaches its field.
        keys("Tab")
        self.assertTrue(wait_until(lambda: d.focused() == d.password))
        keys("Tab")
        self.assertTrue(wait_until(lambda: d.focused() == d.sign_in))
        keys("Tab")
        self.assertTrue(wait_until(lambda: d.focused() == d.cancel))
        keys("alt+e")
        self.assertTrue(wait_until(lambda: d.focused() == d.email))
        keys("Escape")
        self.assertEqual(d.outcome(), "iptal")

    def test_failures_are_announced_and_send_the_keyboard_to_the_password(self):
        closed = f"http://127.0.0.1:{free_port()}"
        cases = [
            ("wrong password", None, "yanlış-şifre", "E-posta veya şifre hatalı."),
            ("unreachable service", closed, DEMO_PASSWORD, "Ağ hatası: "),
        ]
        for what, base_url, password, message in cases:
            with self.subTest(what):
                self.service.control("POST", "/control/delay",
                                     {"endpoint": "/api/login", "seconds": 2})
                self.heard.texts.clear()
                d = self.open(base_url)
                d.fill(DEMO_EMAIL, password)
                keys("Return")

                # Busy: announced, and the button and fields take no input.
                self.assertTrue(wait_until(lambda: "Giriş yapılıyor..." in self.heard.texts))
                if base_url is None:
                    for node in (d.sign_in, d.email, d.password):
                        self.assertFalse(states(node).contains(pyatspi.STATE_SENSITIVE),
                                         node.name)
                    self.assertTrue(states(d.cancel).contains(pyatspi.STATE_SENSITIVE))

                self.assertTrue(wait_until(lambda: any(
                    t.startswith(message) for t in self.heard.texts)), self.heard.texts)
                self.assertTrue(d.status_text().startswith(message), d.status_text())
                self.assertTrue(states(d.sign_in).contains(pyatspi.STATE_SENSITIVE))
                # The password field has the keyboard, its whole text selected to be typed over.
                self.assertTrue(wait_until(lambda: d.focused() == d.password))
                text = d.password.queryText()
                self.assertEqual(text.getNSelections(), 1)
                self.assertEqual(tuple(text.getSelection(0)), (0, len(password)))
                keys("Escape")
                self.assertEqual(d.outcome(), "iptal")

    def test_an_empty_field_is_announced_and_gets_the_keyboard(self):
        d = self.open()
        d.fill("", "x")
        keys("Tab", "Return")  # from the password field, which holds text
        self.assertTrue(wait_until(lambda: "E-posta ve şifre gerekli." in self.heard.texts))
        self.assertTrue(wait_until(lambda: d.focused() == d.email))
        d.fill(DEMO_EMAIL, "")
        keys("Return")
        self.assertTrue(wait_until(lambda: d.focused() == d.password))
        keys("Escape")
        self.assertEqual(d.outcome(), "iptal")
        self.assertEqual(self.service.logins(), [])

    def test_return_signs_in_from_the_fields_and_presses_the_focused_button(self):
        cases = [
            ("email", [], "token"),
            ("password", ["Tab"], "token"),
            ("sign_in", ["Tab", "Tab"], "token"),
            ("cancel", ["Tab", "Tab", "Tab"], "iptal"),
        ]
        for where, tabs, outcome in cases:
            with self.subTest(where):
                self.service.control("POST", "/control/reset")
                d = self.open()
                d.fill(DEMO_EMAIL, DEMO_PASSWORD)
                if tabs:
                    keys(*tabs)
                self.assertTrue(wait_until(lambda: d.focused() == getattr(d, where)))
                keys("Return")
                self.assertEqual(d.outcome().split(" ")[0], outcome)
                self.assertEqual(len(self.service.logins()), 1 if outcome == "token" else 0)


if __name__ == "__main__":
    unittest.main()
