#!/usr/bin/python3
"""Headless Chromium chats through the shipped offline client with a whole node.

usage: offline_client_chat_test.py <wendl_node> <client.zip> <screenshot dir> [test name ...]

Node A (wendl_node on 127.0.0.2) opens a real app invitation over the client archive the build
ships; the page, with crypto.subtle deleted before any script, joins it, compares the code with A's
request, and chats with A: texts both ways, receipts, A's read receipts, a ping. A loopback relay
between the page and A flips a byte of a host frame, drops a socket before the code and sees A go.
Exits 77 (skipped) where Chromium, its driver or selenium is missing.
"""

import asyncio
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import app_sharing_browser_test as sharing  # noqa: E402

NODE_PROGRAM = None
ARCHIVE = None
ADDRESS = "127.0.0.2"


class Node:
    """One wendl_node: commands with ids, events kept in order, read on a thread of their own."""

    def __init__(self, folder, name):
        self.process = subprocess.Popen([NODE_PROGRAM, folder, name, ADDRESS], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        self.events = []
        self.replies = {}
        self.changed = threading.Condition()
        self.next_id = 0
        threading.Thread(target=self._read, daemon=True).start()
        self.ready = self.wait_for("ready")

    def _read(self):
        for line in self.process.stdout:
            try:
                entry = json.loads(line)
            except ValueError:
                continue
            with self.changed:
                if "event" in entry:
                    self.events.append(entry)
                else:
                    self.replies[entry.get("id")] = entry
                self.changed.notify_all()
        with self.changed:
            self.changed.notify_all()

    def _until(self, found, what):
        deadline = time.monotonic() + sharing.LIMIT
        with self.changed:
            while True:
                value = found()
                if value is not None:
                    return value
                if self.process.poll() is not None:
                    raise AssertionError(f"node ended before {what}")
                if time.monotonic() > deadline:
                    raise AssertionError(f"no {what} from the node")
                self.changed.wait(timeout=1)

    def wait_for(self, name, test=lambda event: True):
        return self._until(lambda: next((e for e in self.events if e["event"] == name and test(e)), None), name)

    def call(self, cmd, **fields):
        with self.changed:
            self.next_id += 1
            ident = self.next_id
        self.process.stdin.write(json.dumps({"id": ident, "cmd": cmd, **fields}) + "\n")
        self.process.stdin.flush()
        reply = self._until(lambda: self.replies.pop(ident, None), cmd)
        if not reply["ok"]:
            raise AssertionError(f"{cmd}: {reply['error']}")
        return reply

    def until(self, condition, what):
        """Polls a condition over commands until it holds."""
        deadline = time.monotonic() + sharing.LIMIT
        while time.monotonic() < deadline:
            value = condition()
            if value:
                return value
            time.sleep(0.1)
        raise AssertionError(f"node never reached {what}")

    def kill(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGKILL)
            self.process.wait(timeout=sharing.LIMIT)
        self.process.stdin.close()

    def close(self):
        if self.process.poll() is None:
            try:
                self.call("shutdown")
            except AssertionError:
                pass
            self.process.stdin.close()
            self.process.wait(timeout=sharing.LIMIT)
        self.process.stdout.close()


class Relay:
    """A loopback TCP relay in front of the host: HTTP passes through, and the WebSocket's host
    frames are parsed, so that one can be flipped; a socket can be dropped at its upgrade."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.sockets = 0
        self.drop_sockets = 0
        self.flip_after = None
        self.host_frames = 0
        self.loop = asyncio.new_event_loop()
        started = threading.Event()

        async def serve():
            self.server = await asyncio.start_server(self._client, ADDRESS, 0)
            self.port = self.server.sockets[0].getsockname()[1]
            started.set()

        threading.Thread(target=self.loop.run_forever, daemon=True).start()
        asyncio.run_coroutine_threadsafe(serve(), self.loop)
        started.wait(sharing.LIMIT)

    @property
    def origin(self):
        return f"{ADDRESS}:{self.port}"

    def flip_next_host_frame(self):
        self.flip_after = self.host_frames

    async def _client(self, reader, writer):
        try:
            upstream_reader, upstream_writer = await asyncio.open_connection(ADDRESS, self.target_port)
        except OSError:
            writer.close()
            return
        head = await reader.readuntil(b"\r\n\r\n")
        socket = b"upgrade: websocket" in head.lower()
        if socket:
            self.sockets += 1
            if self.drop_sockets > 0:
                self.drop_sockets -= 1
                writer.close()
                upstream_writer.close()
                return
        upstream_writer.write(head)
        pumps = [self._pump(reader, upstream_writer),
                 self._frames(upstream_reader, writer) if socket else self._pump(upstream_reader, writer)]
        await asyncio.gather(*pumps, return_exceptions=True)
        writer.close()
        upstream_writer.close()

    @staticmethod
    async def _pump(reader, writer):
        while True:
            data = await reader.read(65536)
            if not data:
                writer.close()
                return
            writer.write(data)
            await writer.drain()

    async def _frames(self, reader, writer):
        writer.write(await reader.readuntil(b"\r\n\r\n"))
        while True:
            first = await reader.readexactly(2)
            length = first[1] & 0x7F
            extra = b""
            if length == 126:
                extra = await reader.readexactly(2)
                length = int.from_bytes(extra, "big")
            elif length == 127:
                extra = await reader.readexactly(8)
                length = int.from_bytes(extra, "big")
            payload = bytearray(await reader.readexactly(length))
            if first[0] & 0x0F == 0x2:
                if self.flip_after is not None and self.host_frames >= self.flip_after and payload:
                    payload[len(payload) // 2] ^= 0x01
                    self.flip_after = None
                self.host_frames += 1
            writer.write(first + extra + bytes(payload))
            await writer.drain()

    def close(self):
        async def stop():
            self.server.close()
            await self.server.wait_closed()
        asyncio.run_coroutine_threadsafe(stop(), self.loop).result(sharing.LIMIT)
        self.loop.call_soon_threadsafe(self.loop.stop)
        while self.loop.is_running():
            time.sleep(0.01)
        self.loop.close()


def state(driver):
    return driver.execute_script("const m = document.getElementById('app'); return m && m.dataset.state")


def bubbles(driver):
    return driver.execute_script(
        "return [...document.querySelectorAll('#messages li')].map(li => ({id: li.dataset.id,"
        " own: li.classList.contains('own'), text: li.querySelector('.text').textContent,"
        " status: (li.querySelector('.status') || {}).textContent || null}))")


class OfflineClientChatTest(sharing.BrowserCase):
    prelude = "delete Object.getPrototypeOf(crypto).subtle;"

    def setUp(self):
        super().setUp()
        self.work = tempfile.mkdtemp(prefix="offline-chat-")
        self.nodes = []
        self.relays = []

    def tearDown(self):
        super().tearDown()
        for relay in self.relays:
            relay.close()
        for node in self.nodes:
            node.close()
        shutil.rmtree(self.work, ignore_errors=True)

    def host(self, language="en"):
        node = Node(os.path.join(self.work, f"node{len(self.nodes)}"), "Ada")
        self.nodes.append(node)
        invitation = node.call("invite", archive=ARCHIVE, language=language)
        self.assertTrue(invitation["client"], "the archive holds no client")
        return node, invitation

    def page(self, dark=False, language="en"):
        # A browser language also turns its console log on, which assert_clean reads.
        driver = sharing.browser(tempfile.mkdtemp(prefix="profile-", dir=self.work), language, dark, self.prelude)
        self.drivers.append(driver)
        return driver

    def relay(self, invitation):
        relay = Relay(invitation["port"])
        self.relays.append(relay)
        return relay

    @staticmethod
    def url(invitation, origin=None, fragment=None):
        parts = urllib.parse.urlsplit(invitation["text"])
        return f"http://{origin or parts.netloc}/wendl/client/{invitation['token']}#{fragment or parts.fragment}"

    def join(self, driver, url, nickname="Visitor"):
        driver.get(url)
        sharing.wait(driver, lambda d: state(d) == "nickname")
        driver.find_element("id", "nickname").send_keys(nickname + "\n")
        return sharing.wait(driver, lambda d: d.execute_script(
            "const c = document.getElementById('code'); return c && c.textContent"))

    def connect(self, node, driver, url):
        """Joins, compares the code with A's request, confirms on both sides; the visitor's id."""
        code = self.join(driver, url)
        request = node.wait_for("request", lambda e: e["code"] == code)
        self.assertTrue(request["requiresCodeComparison"])
        driver.find_element("id", "match").click()
        sharing.wait(driver, lambda d: state(d) == "waiting")
        node.call("confirm", peerId=request["peerId"])
        sharing.wait(driver, lambda d: state(d) == "chat")
        self.assertEqual(driver.find_element("id", "notice").text, "Contact added")
        sharing.wait(driver, lambda d: d.find_element("id", "composer").is_enabled())
        visitor = node.wait_for("connected")["peerId"]
        # The visitor is known by the twelve hex digits of a device id.
        self.assertRegex(visitor, r"^[0-9a-f]{12}$")
        return request, visitor

    def type(self, driver, text):
        driver.execute_script(
            "const c = document.getElementById('composer'); c.value = arguments[0];"
            "document.getElementById('send').click();", text)

    def assert_clean(self, driver):
        self.assertEqual(driver.execute_script("return window.__violations"), [])
        self.assertEqual(driver.execute_script(
            "return [localStorage.length, sessionStorage.length, document.cookie]"), [0, 0, ""])
        databases = driver.execute_async_script(
            "const done = arguments[0]; indexedDB.databases().then(d => done(d.length), () => done(-1));")
        self.assertEqual(databases, 0)
        foreign = driver.execute_script(
            "return performance.getEntriesByType('resource').map(r => r.name)"
            ".filter(n => !n.startsWith(location.origin))")
        self.assertEqual(foreign, [])
        errors = [entry for entry in driver.get_log("browser") if entry["level"] == "SEVERE"]
        self.assertEqual(errors, [])

    def test_texts_receipts_and_ping_both_ways(self):
        for dark in (False, True):
            with self.subTest(dark=dark):
                shots = "dark" if dark else "light"
                node, invitation = self.host()
                driver = self.page(dark=dark)
                _, visitor = self.connect(node, driver, self.url(invitation))
                # The visitor's text: a row of A's table, delivered, then read once A reads it.
                self.type(driver, "Hello from the browser")
                received = node.wait_for("received", lambda e: e["from"] == visitor)
                row = node.call("message", uniqueId=received["uniqueId"])["message"]
                self.assertEqual((row["text"], row["sent"], row["from"]), ("Hello from the browser", False, visitor))
                sharing.wait(driver, lambda d: bubbles(d)[0]["status"] == "Delivered")
                node.call("read", uniqueId=received["uniqueId"])
                sharing.wait(driver, lambda d: bubbles(d)[0]["status"] == "Read")
                # A's reply shows once; A's row turns delivered, then read (the tab is in view).
                node.call("send", peerId=visitor, uniqueId="reply-1", text="Hello, visitor")
                sharing.wait(driver, lambda d: len(bubbles(d)) == 2)
                node.until(lambda: node.call("message", uniqueId="reply-1")["message"]["status"] == "read",
                           "the reply read")
                # The same text again shows nothing new: the next one is the only one added.
                node.call("send", peerId=visitor, uniqueId="reply-1", text="Hello, visitor")
                node.call("send", peerId=visitor, uniqueId="reply-2", text="Still there?")
                sharing.wait(driver, lambda d: len(bubbles(d)) == 3)
                self.assertEqual([(b["own"], b["text"]) for b in bubbles(driver)],
                                 [(True, "Hello from the browser"), (False, "Hello, visitor"), (False, "Still there?")])
                self.screenshot(driver, f"offline_client_conversation_{shots}.png")
                # Too long: the catalogue's text, nothing sent.
                self.type(driver, "a" * 12001)
                self.assertEqual(driver.find_element("id", "composerError").text,
                                 "Message too long (12,000 UTF-8 bytes maximum).")
                self.assertEqual(len(bubbles(driver)), 3)
                # A ping gets its pong.
                node.call("envelope", peerId=visitor, text=json.dumps(
                    {"type": "ping", "payload": {"timestamp": "1766000000000"}}))
                pong = node.until(lambda: [h for h in node.call("heartbeats")["heartbeats"]
                                           if h["heartbeat"].get("type") == "pong"], "a pong")
                self.assertEqual(pong[0]["from"], visitor)
                self.assertEqual(pong[0]["heartbeat"]["timestamp"], "1766000000000")
                self.assertEqual([r for r in node.call("received")["received"] if r["from"] == visitor],
                                 [{"from": visitor, "type": "chat", "uniqueId": received["uniqueId"],
                                   "text": "Hello from the browser"}])
                self.assert_clean(driver)
                node.close()
                sharing.wait(driver, lambda d: state(d) == "ended")
                self.screenshot(driver, f"offline_client_conversation_ended_{shots}.png")

    def test_envelopes_naming_others_and_false_receipts_show_nothing(self):
        node, invitation = self.host()
        driver = self.page()
        _, visitor = self.connect(node, driver, self.url(invitation))
        host_id = node.ready["contactId"]
        self.type(driver, "Mine")
        received = node.wait_for("received", lambda e: e["from"] == visitor)
        sharing.wait(driver, lambda d: bubbles(d)[0]["status"] == "Delivered")

        def chat(unique, author, recipient):
            return {"type": "chat", "payload": {
                "uniqueId": unique, "messageType": "chat", "fromDeviceId": author, "toDeviceId": recipient,
                "message": f"text {unique}", "dateTime": "2026-12-19T10:00:00.000000Z"}}
        stamp = "2026-12-19T10:00:00.000Z"
        false_receipt = {"type": "ack", "payload": {
            "originalMessageId": received["uniqueId"], "ackType": "read", "fromDeviceId": host_id,
            "toDeviceId": visitor, "timestamp": stamp, "signature": "0" * 64}}
        for envelope in (chat("other-author", "0123456789ab", visitor), chat("other-recipient", host_id, "0123456789ab"),
                         false_receipt):
            node.call("envelope", peerId=visitor, text=json.dumps(envelope))
        # A text after them all arrives, so the three were taken and dropped.
        node.call("envelope", peerId=visitor, text=json.dumps(chat("after", host_id, visitor)))
        sharing.wait(driver, lambda d: len(bubbles(d)) == 2)
        self.assertEqual([(b["text"], b["status"]) for b in bubbles(driver)],
                         [("Mine", "Delivered"), ("text after", None)])
        self.assertEqual(state(driver), "chat")

    def test_codes_differ_closes_both_and_a_second_tab_gets_no_code(self):
        node, invitation = self.host()
        driver = self.page()
        code = self.join(driver, self.url(invitation))
        node.wait_for("request", lambda e: e["code"] == code)
        second = self.page()
        second.get(self.url(invitation))
        sharing.wait(second, lambda d: state(d) == "nickname")
        second.find_element("id", "nickname").send_keys("Second\n")
        driver.find_element("id", "mismatch").click()
        self.assertEqual(node.wait_for("closed")["reason"], "Pairing declined")
        sharing.wait(driver, lambda d: state(d) == "ended")
        node.until(lambda: not node.call("requests")["requests"], "the request gone")
        sharing.wait(second, lambda d: state(d) == "ended")
        self.assertIsNone(second.execute_script("return document.getElementById('code')"))

    def test_another_recipient_key_is_refused_and_the_invitation_stays(self):
        node, invitation = self.host()
        driver = self.page()
        fragment = urllib.parse.urlsplit(invitation["text"]).fragment
        changed = fragment.split("&recipient=")[0] + "&recipient=AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE"
        driver.get(self.url(invitation, fragment=changed))
        sharing.wait(driver, lambda d: state(d) == "nickname")
        driver.find_element("id", "nickname").send_keys("Visitor\n")
        sharing.wait(driver, lambda d: state(d) == "ended")
        self.assertIn("Invitation not recognized", driver.find_element("id", "app").text)
        status, _, _ = sharing.request(urllib.parse.urlsplit(invitation["text"]).netloc, "GET",
                                       f"/wendl/invite/{invitation['token']}")
        self.assertEqual(status, 200)

    def test_arabic_chat_right_to_left(self):
        node, invitation = self.host("ar")
        driver = self.page(language="ar")
        _, visitor = self.connect_any_language(node, driver, self.url(invitation))
        self.assertEqual(driver.execute_script("return document.documentElement.dir"), "rtl")
        node.call("send", peerId=visitor, uniqueId="ar-1", text="مرحبا")
        self.type(driver, "أهلا")
        sharing.wait(driver, lambda d: len(bubbles(d)) == 2)
        self.screenshot(driver, "offline_client_conversation_ar.png")

    def connect_any_language(self, node, driver, url):
        code = self.join(driver, url, nickname="زائر")
        request = node.wait_for("request", lambda e: e["code"] == code)
        driver.find_element("id", "match").click()
        node.call("confirm", peerId=request["peerId"])
        sharing.wait(driver, lambda d: state(d) == "chat")
        sharing.wait(driver, lambda d: d.find_element("id", "composer").is_enabled())
        return request, node.wait_for("connected")["peerId"]

    def test_relay_flipped_host_byte_ends_the_session(self):
        node, invitation = self.host()
        relay = self.relay(invitation)
        driver = self.page()
        _, visitor = self.connect(node, driver, self.url(invitation, relay.origin))
        relay.flip_next_host_frame()
        node.call("send", peerId=visitor, uniqueId="flipped", text="Never shown")
        sharing.wait(driver, lambda d: state(d) == "ended")
        self.assertEqual(bubbles(driver), [])
        self.assertFalse(driver.find_elements("id", "composer"))
        self.assertEqual(relay.sockets, 1)

    def test_relay_socket_dropped_before_the_code_is_retried(self):
        for dark in (False, True):
            with self.subTest(dark=dark):
                node, invitation = self.host()
                relay = self.relay(invitation)
                relay.drop_sockets = 1
                driver = self.page(dark=dark)
                driver.get(self.url(invitation, relay.origin))
                sharing.wait(driver, lambda d: state(d) == "nickname")
                driver.find_element("id", "nickname").send_keys("Visitor\n")
                sharing.wait(driver, lambda d: state(d) in ("connecting", "code"))
                self.screenshot(driver, f"offline_client_connecting_{'dark' if dark else 'light'}.png")
                code = sharing.wait(driver, lambda d: d.execute_script(
                    "const c = document.getElementById('code'); return c && c.textContent"))
                self.assertEqual(node.wait_for("request", lambda e: e["code"] == code)["code"], code)
                # The first socket was dropped at its upgrade; the retry reached the code.
                self.assertEqual(relay.sockets, 2)

    def test_relay_host_killed_mid_chat_ends_at_once_without_retry(self):
        node, invitation = self.host()
        relay = self.relay(invitation)
        driver = self.page()
        self.connect(node, driver, self.url(invitation, relay.origin))
        self.type(driver, "Still here")
        node.wait_for("received")
        node.kill()
        sharing.wait(driver, lambda d: state(d) == "ended")
        self.assertEqual(len(bubbles(driver)), 1)
        self.assertFalse(driver.find_elements("id", "composer"))
        # Longer than the first retry would wait: still one socket.
        driver.execute_async_script("setTimeout(arguments[0], 2500)")
        self.assertEqual(relay.sockets, 1)


def main():
    global NODE_PROGRAM, ARCHIVE
    if len(sys.argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    NODE_PROGRAM, ARCHIVE, sharing.SCREENSHOTS = (os.path.abspath(a) for a in sys.argv[1:4])
    missing = [name for name, found in (("chromium", sharing.CHROMIUM), ("chromedriver", sharing.DRIVER),
                                        ("python3-selenium", sharing.webdriver)) if not found]
    if missing:
        print(f"SKIPPED: {', '.join(missing)} not installed (scripts/install-deps installs them)")
        return sharing.SKIP
    if not os.path.isfile(ARCHIVE):
        if not shutil.which("node") or not shutil.which("npm"):
            print("SKIPPED: node and npm are needed to build the client (scripts/install-deps installs them)")
            return sharing.SKIP
        print(f"{ARCHIVE} is missing: the build ships no client archive", file=sys.stderr)
        return 1
    # Any further arguments name the tests to run.
    program = unittest.main(argv=[sys.argv[0], "-v", *sys.argv[4:]], exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
