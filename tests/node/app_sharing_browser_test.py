#!/usr/bin/python3
"""Headless Chromium against one app invitation served by wendl_app_sharing_host.

usage: app_sharing_browser_test.py <wendl_app_sharing_host> <screenshot dir>

The host serves a client archive built here. The browser opens the invitation's text with its
fragment, follows the landing page's client link, loads the client's script, style and font, and
after the sharing is retired finds nothing. Exits 77 (skipped) where Chromium, its driver or
selenium is missing.
"""

import http.client
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import zipfile

SKIP = 77
CHROMIUM = shutil.which("chromium")
DRIVER = shutil.which("chromedriver")
try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.support.ui import WebDriverWait
except ImportError:
    webdriver = None

# Generous limits for a loaded machine: every wait is for a condition, never for a time.
LIMIT = 120

INDEX = b"""<!doctype html>
<html><head><title>Client</title><link rel="stylesheet" href="/style.css"></head>
<body><p id="probe" class="probe">client</p><script src="/app.js"></script></body></html>
"""
STYLE = b"""@font-face { font-family: Probe; src: url("/fonts/probe.woff2") format("woff2"); }
.probe { color: rgb(18, 52, 86); font-family: Probe, sans-serif; }
"""
SCRIPT = b"document.body.dataset.ran = 'yes';\n"

HOST = None
SCREENSHOTS = None


def build_archive(path):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("index.html", INDEX)
        archive.writestr("other.html", b"<html><head></head><body>other</body></html>")
        archive.writestr("app.js", SCRIPT)
        archive.writestr("style.css", STYLE)
        archive.writestr(zipfile.ZipInfo("fonts/"), b"")
        archive.writestr("fonts/probe.woff2", b"wOF2" + bytes(60))
        archive.writestr("LICENSE", b"licence")


class SharingHost:
    """The host program, its JSON lines read on a thread of their own."""

    def __init__(self, archive, language="en"):
        self.process = subprocess.Popen(
            [HOST, archive, language], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.lines = queue.Queue()
        self.requests = []
        threading.Thread(target=self._read, daemon=True).start()
        self.invitation = self.wait_for("invitation")

    def _read(self):
        for line in self.process.stdout:
            event = json.loads(line)
            if event.get("event") == "request":
                self.requests.append(event["path"])
            self.lines.put(event)

    def wait_for(self, name):
        deadline = time.monotonic() + LIMIT
        while time.monotonic() < deadline:
            try:
                event = self.lines.get(timeout=1)
            except queue.Empty:
                if self.process.poll() is not None:
                    raise AssertionError(f"host ended before {name}")
                continue
            if event.get("event") == name:
                return event
        raise AssertionError(f"no {name} from the host")

    def command(self, line):
        self.process.stdin.write(line + "\n")
        self.process.stdin.flush()

    def close(self):
        if self.process.poll() is None:
            self.command("close")
            self.wait_for("closed")
            self.process.wait(timeout=LIMIT)

    @property
    def origin(self):
        return f"127.0.0.2:{self.invitation['port']}"


def browser(profile, language=None, dark=False, prelude=""):
    """Headless Chromium; `prelude` runs before any script of every page."""
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 f"--user-data-dir={profile}", "--window-size=720,900"):
        options.add_argument(flag)
    if language:
        options.add_argument(f"--lang={language}")
        options.add_experimental_option("prefs", {"intl.accept_languages": language})
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    if os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    driver = webdriver.Chrome(service=Service(DRIVER), options=options)
    # Before any script of a page: record every policy violation.
    driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": (
        prelude +
        "window.__violations = [];"
        "document.addEventListener('securitypolicyviolation',"
        " e => window.__violations.push(e.violatedDirective + ' ' + e.blockedURI));")})
    if dark:
        driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {
            "features": [{"name": "prefers-color-scheme", "value": "dark"}]})
    return driver


class BrowserCase(unittest.TestCase):
    """Hosts and browsers a test starts, ended after it; `self.work` and `self.archive` are the subclass's."""

    # Whether the browser itself runs in the host's language, and what runs before every page's scripts.
    browser_language = False
    prelude = ""

    def setUp(self):
        self.hosts = []
        self.drivers = []

    def tearDown(self):
        for driver in self.drivers:
            driver.quit()
        for host in self.hosts:
            host.close()

    def start(self, language="en", dark=False):
        host = SharingHost(self.archive, language)
        self.hosts.append(host)
        driver = browser(tempfile.mkdtemp(prefix="profile-", dir=self.work),
                         language if self.browser_language else None, dark, self.prelude)
        self.drivers.append(driver)
        return host, driver

    def screenshot(self, driver, name):
        os.makedirs(SCREENSHOTS, exist_ok=True)
        path = os.path.join(SCREENSHOTS, name)
        self.assertTrue(driver.save_screenshot(path))
        print(f"screenshot: {path}")


def wait(driver, condition):
    return WebDriverWait(driver, LIMIT, poll_frequency=0.1).until(lambda d: condition(d))


def request(origin, method, path):
    connection = http.client.HTTPConnection(origin, timeout=LIMIT)
    connection.request(method, path)
    response = connection.getresponse()
    body = response.read()
    headers = {name.lower(): value for name, value in response.getheaders()}
    connection.close()
    return response.status, headers, body


class AppSharingBrowserTest(BrowserCase):
    def setUp(self):
        super().setUp()
        self.work = tempfile.mkdtemp(prefix="app-sharing-")
        self.archive = os.path.join(self.work, "client.zip")
        build_archive(self.archive)

    def tearDown(self):
        super().tearDown()
        shutil.rmtree(self.work, ignore_errors=True)

    def test_invitation_landing_client_and_retirement(self):
        host, driver = self.start()
        text = host.invitation["text"]
        token = host.invitation["token"]
        fragment = urllib.parse.urlsplit(text).fragment
        self.assertTrue(fragment.startswith("v=1&signing="), text)

        driver.get(text)
        link = wait(driver, lambda d: d.execute_script(
            "const a = document.getElementById('client');"
            "return a && a.hash ? new URL(a.href).pathname + a.hash : null;"))
        self.assertEqual(link, f"/wendl/client/{token}#{fragment}")
        self.assertIn("&recipient=", link)
        self.assertEqual(driver.execute_script("return window.__violations"), [])
        self.assertEqual(driver.execute_script(
            "return document.getElementById('client').classList.contains('secondary')"), False)
        self.assertIsNone(driver.execute_script("return document.getElementById('android-package')"))
        self.screenshot(driver, "app_sharing_landing_light.png")
        driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {
            "features": [{"name": "prefers-color-scheme", "value": "dark"}]})
        wait(driver, lambda d: d.execute_script(
            "return getComputedStyle(document.body).backgroundColor") == "rgb(16, 23, 32)")
        self.screenshot(driver, "app_sharing_landing_dark.png")
        driver.execute_cdp_cmd("Emulation.setEmulatedMedia", {"features": []})

        # The client page: the marker, its script, style and font, all under nosniff.
        driver.find_element("id", "client").click()
        wait(driver, lambda d: d.execute_script("return document.body && document.body.dataset.ran") == "yes")
        self.assertEqual(urllib.parse.urlsplit(driver.current_url).fragment, fragment)
        self.assertEqual(driver.execute_script(
            "const m = document.head.firstElementChild;"
            "return m && m.name === 'wendl-local-host' && m.content === 'true';"), True)
        self.assertEqual(driver.execute_script(
            "return getComputedStyle(document.getElementById('probe')).color"), "rgb(18, 52, 86)")
        driver.execute_script("document.fonts.load('16px Probe').catch(() => {});")
        font = wait(driver, lambda d: d.execute_script(
            "const e = performance.getEntriesByType('resource')"
            ".find(r => r.name.endsWith('/fonts/probe.woff2'));"
            "return e && e.responseEnd > 0 ? e.responseStatus : null;"))
        self.assertEqual(font, 200)
        self.assertEqual(driver.execute_script("return window.__violations"), [])
        for path in ("/app.js", "/style.css", "/fonts/probe.woff2"):
            status, headers, _ = request(host.origin, "GET", path)
            self.assertEqual(status, 200, path)
            self.assertEqual(headers.get("x-content-type-options"), "nosniff", path)

        # HEAD of the landing path: the headers, no body.
        status, headers, body = request(host.origin, "HEAD", f"/wendl/invite/{token}")
        self.assertEqual(status, 200)
        self.assertEqual(headers.get("content-type"), "text/html; charset=utf-8")
        self.assertEqual(headers.get("x-content-type-options"), "nosniff")
        self.assertEqual(headers.get("cache-control"), "no-cache")
        self.assertGreater(int(headers.get("content-length", "0")), 0)
        self.assertEqual(body, b"")
        curl = subprocess.run(["curl", "-s", "-I", f"http://{host.origin}/wendl/invite/{token}"],
                              capture_output=True, timeout=LIMIT)
        self.assertEqual(curl.returncode, 0)
        self.assertTrue(curl.stdout.startswith(b"HTTP/1.1 200"), curl.stdout)
        self.assertTrue(curl.stdout.endswith(b"\r\n\r\n"), curl.stdout)

        # The fragment never reached the host.
        self.assertIn(f"/wendl/invite/{token}", host.requests)
        self.assertIn(f"/wendl/client/{token}", host.requests)
        self.assertFalse([p for p in host.requests if "signing=" in p or "recipient=" in p], host.requests)

        # After retirement a reload of the landing page finds nothing.
        driver.get(text)
        wait(driver, lambda d: d.execute_script("return document.getElementById('client') !== null"))
        host.command("retire")
        host.wait_for("retired")
        driver.refresh()
        wait(driver, lambda d: d.execute_script(
            "const n = performance.getEntriesByType('navigation')[0];"
            "return n ? n.responseStatus : null;") == 404)
        self.assertIsNone(driver.execute_script("return document.getElementById('client')"))
        self.assertEqual(request(host.origin, "GET", f"/wendl/client/{token}")[0], 404)

    def test_right_to_left_landing_page(self):
        host, driver = self.start("ar")
        driver.get(host.invitation["text"])
        wait(driver, lambda d: d.execute_script("return document.getElementById('client') !== null"))
        self.assertEqual(driver.execute_script("return document.documentElement.dir"), "rtl")
        self.assertEqual(driver.execute_script("return document.documentElement.lang"), "ar")
        self.assertEqual(driver.execute_script("return window.__violations"), [])
        self.screenshot(driver, "app_sharing_landing_rtl_ar.png")


def main():
    global HOST, SCREENSHOTS
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    HOST, SCREENSHOTS = sys.argv[1], sys.argv[2]
    missing = [name for name, found in (("chromium", CHROMIUM), ("chromedriver", DRIVER),
                                        ("python3-selenium", webdriver)) if not found]
    if missing:
        print(f"SKIPPED: {', '.join(missing)} not installed (scripts/install-deps installs them)")
        return SKIP
    if not os.access(HOST, os.X_OK):
        print(f"{HOST} is not built", file=sys.stderr)
        return 1
    program = unittest.main(argv=[sys.argv[0], "-v"], exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
