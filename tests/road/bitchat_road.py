#!/usr/bin/python3
"""The program as a new user meets it, on Bitchat's install and its settings row.

  bitchat_road.py PROGRAM SHOTS_DIR

One device is made and onboarded as road.py does until its home page shows. Its log then holds the
Bitchat feature's install line: "Bitchat installed" where the program has a Bluetooth LE transport,
"Bitchat not installed: no Bluetooth LE transport" where it has none, never both and never a
failure. Where it was installed, the Bitchat choice is on (a new account has no stored choice,
which counts as on) and the log holds the runtime's debug line "Bitchat room opened"; the test
build logs debug entries. Where it was installed, the home's conversations tab shows the room's row "Bitchat room", which
opens the room page under "Bitchat · #mesh"; without a working adapter the page shows the
Bluetooth notice and its retry. The settings page shows the Bitchat row, found by its accessible name, exactly when the
feature was installed; where it was, the page is shot in English and, after a restart, in Arabic. Exits 1 and names the step that failed.

Where the test build has the shared air (wendl_ble_air beside the program), the program's radio is
on it with a Bitchat peer. The peer announces "Zed <b>x</b>" and posts "hello room", frames packed
and signed here from the format tables with the vectors' peer keys (tests/vectors/bitchat/); the
room page shows "hello room" under the literal nickname, and the user's "hi room" reaches the peer."""
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time

import road
import settings_road

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'vectors', 'bitchat'))
import public  # noqa: E402  (the peer's keys and announcement)
from wire import pad  # noqa: E402

INSTALLED = 'Bitchat installed'
NOT_INSTALLED = 'Bitchat not installed: no Bluetooth LE transport'
FAILED = 'Bitchat not installed: '
ROOM_OPENED = 'Bitchat room opened'
ROW = 'Talk with Bitchat too'
ROOM_TILE = '~Bitchat room'
ROOM_HEADING = 'Bitchat \u00b7 #mesh'
# Off or missing, by the adapter the machine has.
BLUETOOTH_NOTICE = r'Turn on Bluetooth to find nearby people\.|Bluetooth is unavailable on this device\.'
BLUETOOTH_RETRY = 'Try Bluetooth again'
ARABIC_SETTINGS = '\u0627\u0644\u0625\u0639\u062f\u0627\u062f\u0627\u062a'
ARABIC_ROW = '\u062a\u062d\u062f\u062b \u0639\u0628\u0631 Bitchat \u0623\u064a\u0636\u064b\u0627'


PEER_NICKNAME = 'Zed <b>x</b>'
PEER_POST = 'hello room'
OWN_POST = 'hi room'


def signed_frame(type_, payload):
    """A broadcast version-1 frame of the peer, stamped now and signed over its preimage."""
    now = int(time.time() * 1000)

    def header(ttl, flags):
        return struct.pack('>BBBQBH', 1, type_, ttl, now, flags, len(payload))
    image = pad(header(0, 0x00) + public.SENDER + payload)
    return header(7, 0x02) + public.SENDER + payload + public.SIGNING.sign(image)


class Air:
    """The shared air and its Bitchat peer, driven over JSON lines."""

    def __init__(self, program, root):
        self.socket = os.path.join(root, 'air')
        self.process = subprocess.Popen([program, self.socket], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True)
        if json.loads(self.process.stdout.readline() or '{}').get('ready') is not True:
            raise road.RoadError('the shared air did not start')

    def ask(self, request):
        self.process.stdin.write(json.dumps(request) + '\n')
        self.process.stdin.flush()
        answer = json.loads(self.process.stdout.readline() or '{}')
        if 'error' in answer:
            raise road.RoadError('the Bitchat peer: %s' % answer['error'])
        return answer

    def wait_for_central(self):
        """Waits until the program is connected and has written to the peer (its announcement)."""
        deadline = time.monotonic() + road.STEP_LIMIT
        while time.monotonic() < deadline:
            if self.ask({'centrals': True})['centrals'] and self.ask({'writes': 0})['writes']:
                return
            time.sleep(0.5)
        raise road.RoadError('the program never connected and wrote to the Bitchat peer')

    def notify(self, frame):
        self.ask({'notify': frame.hex()})

    def wait_for_written(self, text):
        """Waits until a value written to the peer carries `text`."""
        deadline = time.monotonic() + road.STEP_LIMIT
        while time.monotonic() < deadline:
            if any(text.encode() in bytes.fromhex(value) for value in self.ask({'writes': 0})['writes']):
                return
            time.sleep(0.5)
        raise road.RoadError('the Bitchat peer was never written "%s"' % text)

    def stop(self):
        road.end_process(self.process)


def log_text(device):
    device.log.flush()
    with open(os.path.join(device.home, 'program.log'), errors='replace') as log:
        return log.read()


def install_line(device):
    """The install line of the program's log, once it was written."""
    deadline = time.monotonic() + road.STEP_LIMIT
    while time.monotonic() < deadline:
        text = log_text(device)
        installed, missing = INSTALLED in text, NOT_INSTALLED in text
        if installed and missing:
            raise road.RoadError('%s: the log holds both install lines' % device.name)
        if FAILED in text.replace(NOT_INSTALLED, ''):
            raise road.RoadError('%s: the install failed: %s' % (
                device.name, text[text.index(FAILED):].split('\n')[0]))
        if installed or missing:
            return installed
        time.sleep(1)
    raise road.RoadError('%s: the log holds no Bitchat install line' % device.name)


def room_opened(device):
    """Waits for the room's line in the program's log."""
    deadline = time.monotonic() + road.STEP_LIMIT
    while time.monotonic() < deadline:
        if ROOM_OPENED in log_text(device):
            return
        time.sleep(1)
    raise road.RoadError('%s: the Bitchat choice is on but the log holds no "%s"' % (device.name, ROOM_OPENED))


def row_shown(device):
    """Whether the settings page holds the Bitchat row: scrolled through to its end and back."""
    try:
        settings_road.reveal(device, ROW, 'list item')
        return True
    except road.RoadError:
        return False


def main():
    program, shots = sys.argv[1], sys.argv[2]
    shutil.rmtree(shots, ignore_errors=True)
    os.makedirs(shots)
    root = tempfile.mkdtemp(prefix='wendloper-bitchat-road.')
    device = road.Device('a', program, root, shots)
    steps = road.Steps()
    air_program = os.path.join(os.path.dirname(program), 'wendl_ble_air')
    air = None
    try:
        if os.path.exists(air_program):
            steps.name = 'shared air'
            air = Air(air_program, root)
            device.env['WENDL_BLE_AIR_SOCKET'] = air.socket
        device.start()
        steps.name = 'onboarding'
        device.wait_for('Get started')
        road.onboard(device, 'Walker')
        device.wait_for('~New')
        steps.name = 'install line'
        installed = install_line(device)
        print('bitchat road: %s' % (INSTALLED if installed else NOT_INSTALLED))
        if installed:
            steps.name = 'room line'
            room_opened(device)
            if air:
                steps.name = 'the peer in the room'
                air.wait_for_central()
                frames = [signed_frame(1, public.announcement(PEER_NICKNAME)), signed_frame(2, PEER_POST.encode())]
            steps.name = 'room page'
            device.click(ROOM_TILE, '')
            device.wait_for(ROOM_HEADING)
            if air:
                # As a peer on the air does, it says the same again until it was heard; the
                # program keeps one copy of each frame.
                deadline = time.monotonic() + road.STEP_LIMIT
                while not device.query('find', PEER_POST, ''):
                    if time.monotonic() > deadline:
                        raise road.RoadError('a: "%s" did not appear' % PEER_POST)
                    for frame in frames:
                        air.notify(frame)
                    time.sleep(3)
                device.wait_for(PEER_NICKNAME)
                device.shot('00_room')
                steps.name = 'own post'
                device.click(road.HINT, 'text')
                device.type(OWN_POST)
                device.key('Return')
                device.wait_for(OWN_POST)
                air.wait_for_written(OWN_POST)
                device.shot('00_room_posted')
            else:
                device.wait_for_label(BLUETOOTH_NOTICE)
                device.wait_for(BLUETOOTH_RETRY, 'push button')
                device.shot('00_room')
            device.click('Close')
            device.wait_for('~New')
        steps.name = 'settings row'
        settings_road.open_settings(device)
        shown = row_shown(device)
        device.shot('01_settings')
        if shown != installed:
            raise road.RoadError('%s: the Bitchat row is %s though the log says "%s"' % (
                device.name, 'shown' if shown else 'missing', INSTALLED if installed else NOT_INSTALLED))
        if installed:
            steps.name = 'settings row in Arabic'
            device.restart_program(LANG='ar_EG.UTF-8', LC_ALL='ar_EG.UTF-8', LANGUAGE='ar')
            device.click(ARABIC_SETTINGS, 'list item')
            settings_road.reveal(device, ARABIC_ROW, 'list item')
            device.shot('02_settings_ar')
    except (road.RoadError, subprocess.SubprocessError) as error:
        road.report_failure('bitchat road', steps.name, error, [device])
        return 1
    finally:
        device.stop()
        if air:
            air.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == '__main__':
    sys.exit(main())
