#!/usr/bin/python3
"""Headless Chromium runs the offline client against one real app invitation.

usage: offline_client_browser_test.py <wendl_app_sharing_host> <client sources> <client project> <catalogue>
                                     <screenshot dir>

The client's sources are copied into its project in the build tree (where npm ci ran), built
there (node build.mjs) and archived; the host
program serves it with one invitation on 127.0.0.2 and reports its joiner session's code. The page
runs with crypto.subtle deleted before any script. Exits 77 (skipped) where Chromium, its driver,
selenium or node is missing.
"""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import urllib.parse
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import app_sharing_browser_test as sharing  # noqa: E402

SOURCES = None
PROJECT = None
CATALOGUE = None
NODE = shutil.which("node")


def build_client(work):
    for name in ("build.mjs", "index.html", "client.css", "icon.svg"):
        shutil.copy(os.path.join(SOURCES, name), PROJECT)
    shutil.rmtree(os.path.join(PROJECT, "src"), ignore_errors=True)
    shutil.copytree(os.path.join(SOURCES, "src"), os.path.join(PROJECT, "src"))
    out = os.path.join(work, "client")
    subprocess.run([NODE, "build.mjs", CATALOGUE, out], cwd=PROJECT, check=True, timeout=sharing.LIMIT)
    archive = os.path.join(work, "client.zip")
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as zipped:
        for folder, _, files in os.walk(out):
            for name in files:
                path = os.path.join(folder, name)
                zipped.write(path, os.path.relpath(path, out))
    return archive


def state(driver):
    return driver.execute_script("const m = document.getElementById('app'); return m && m.dataset.state")


class OfflineClientBrowserTest(sharing.BrowserCase):
    # The page runs without WebCrypto: the client must bring its own.
    browser_language = True
    prelude = "delete Object.getPrototypeOf(crypto).subtle;"

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="offline-client-")
        cls.archive = build_client(cls.work)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def client_url(self, host, fragment=None):
        text = host.invitation["text"]
        parts = urllib.parse.urlsplit(text)
        return f"http://{host.origin}/wendl/client/{host.invitation['token']}#{fragment or parts.fragment}"

    def join(self, host, driver, nickname="Visitor", shots=None):
        driver.get(self.client_url(host))
        sharing.wait(driver, lambda d: state(d) == "nickname")
        if shots:
            self.screenshot(driver, f"offline_client_nickname_{shots}.png")
        driver.find_element("id", "nickname").send_keys(nickname + "\n")
        code = sharing.wait(driver, lambda d: d.execute_script(
            "const c = document.getElementById('code'); return c && c.textContent"))
        if shots:
            self.screenshot(driver, f"offline_client_code_{shots}.png")
        return code

    def assert_clean(self, driver):
        self.assertEqual(driver.execute_script("return window.__violations"), [])
        self.assertEqual(driver.execute_script(
            "return [localStorage.length, sessionStorage.length, document.cookie]"), [0, 0, ""])
        origin = driver.execute_script("return location.origin")
        foreign = driver.execute_script(
            "return performance.getEntriesByType('resource').map(r => r.name)"
            ".filter(n => !n.startsWith(location.origin) && !n.startsWith('ws://' + location.host))")
        self.assertEqual(foreign, [], origin)
        errors = [entry for entry in driver.get_log("browser") if entry["level"] == "SEVERE"]
        self.assertEqual(errors, [])

    def test_code_matches_and_both_confirm(self):
        for dark in (False, True):
            with self.subTest(dark=dark):
                host, driver = self.start(dark=dark)
                shots = "dark" if dark else "light"
                code = self.join(host, driver, shots=shots)
                self.assertRegex(code, r"^\d{6}$")
                self.assertEqual(host.wait_for("code")["code"], code)
                driver.find_element("id", "match").click()
                sharing.wait(driver, lambda d: state(d) == "waiting")
                self.screenshot(driver, f"offline_client_waiting_{shots}.png")
                host.command("approve")
                self.assertEqual(host.wait_for("connected")["peer"], "Visitor")
                sharing.wait(driver, lambda d: state(d) == "chat")
                self.assertEqual(driver.find_element("id", "notice").text, "Contact added")
                # The composer waits for the host's first frame after connecting.
                self.assertFalse(driver.find_element("id", "composer").is_enabled())
                self.screenshot(driver, f"offline_client_chat_{shots}.png")
                self.assert_clean(driver)
                host.command("close")
                host.wait_for("sessionClosed")
                sharing.wait(driver, lambda d: state(d) == "ended")
                self.screenshot(driver, f"offline_client_ended_{shots}.png")

    def test_codes_differ_closes_both(self):
        host, driver = self.start()
        self.join(host, driver)
        host.wait_for("code")
        driver.find_element("id", "mismatch").click()
        self.assertEqual(host.wait_for("sessionClosed")["reason"], "Pairing declined")
        sharing.wait(driver, lambda d: state(d) == "ended")
        self.assertIn("Invitation not recognized", driver.find_element("id", "app").text)
        self.assert_clean(driver)

    def test_other_host_keys_are_refused_before_any_code(self):
        host, driver = self.start()
        fragment = urllib.parse.urlsplit(host.invitation["text"]).fragment
        other = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE"
        changed = fragment.split("&recipient=")[0] + "&recipient=" + other
        driver.get(self.client_url(host, changed))
        sharing.wait(driver, lambda d: state(d) == "nickname")
        driver.find_element("id", "nickname").send_keys("Visitor\n")
        sharing.wait(driver, lambda d: state(d) == "ended")
        self.assertIsNone(driver.execute_script("return document.getElementById('code')"))
        self.assertIn("Invitation not recognized", driver.find_element("id", "app").text)
        # The invitation is still there for its joiner.
        self.assertEqual(sharing.request(host.origin, "GET", f"/wendl/invite/{host.invitation['token']}")[0], 200)

    def test_arabic_right_to_left(self):
        host, driver = self.start("ar")
        self.join(host, driver, nickname="زائر")
        self.assertEqual(driver.execute_script("return document.documentElement.dir"), "rtl")
        self.assertEqual(driver.execute_script("return document.documentElement.lang"), "ar")
        self.screenshot(driver, "offline_client_code_ar.png")


def main():
    global SOURCES, PROJECT, CATALOGUE
    if len(sys.argv) != 6:
        print(__doc__, file=sys.stderr)
        return 2
    sharing.HOST, SOURCES, PROJECT, CATALOGUE, sharing.SCREENSHOTS = (os.path.abspath(a) for a in sys.argv[1:6])
    missing = [name for name, found in (("chromium", sharing.CHROMIUM), ("chromedriver", sharing.DRIVER),
                                        ("python3-selenium", sharing.webdriver), ("node", NODE)) if not found]
    if missing:
        print(f"SKIPPED: {', '.join(missing)} not installed (scripts/install-deps installs them)")
        return sharing.SKIP
    if not os.path.isdir(os.path.join(PROJECT, "node_modules")):
        print(f"{PROJECT} has no node_modules (offline_client_node_tests prepares it)", file=sys.stderr)
        return 1
    program = unittest.main(argv=[sys.argv[0], "-v"], exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
