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
room page shows "hello room" under the literal nickname, and the user's "hi room" reaches the peer.

The peer's Noise side (tests/support/bitchat_peer.py, over JSON lines) then opens a private
channel and sends "hello private": with the program on its home page, dunst on its session bus
shows one notification, whose action opens the private page with the request view. "Accept" shows
the text; the program tells the peer it was delivered and then, once painted, read. The user's
"hi back" reaches the peer, and its row reads "Read" only after the peer's receipt.

Restarted over the same home the program lists the thread under the peer's stored nickname and
still holds the room's and the thread's messages; restarted in Arabic it shows the room and private
pages mirrored (their close buttons on the right) and its settings row; in the dark appearance the
private page is shot again. Back in English the program's data folder holds only 0700 folders and
0600 files. The peer is blocked through a message's actions sheet ("Block", "Block this person?",
"Block" again); after the settings' "Clear Message History" the room and the thread are empty and
the room still lists the peer as blocked."""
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
from sos_road import DUNSTRC, Notifications  # noqa: E402

PEER_SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'support', 'bitchat_peer.py')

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
PRIVATE_TEXT = 'hello private'
PRIVATE_ID = 'road-private-1'
PRIVATE_REPLY = 'hi back'
ACCEPT = 'Accept'
DELIVERED = 'Delivered'
READ = 'Read'
ACTIONS = 'Message actions'
BLOCK = 'Block'
BLOCK_CONFIRM = 'Block this person?'
UNBLOCK = 'Unblock'
# The room's section that lists them.
HIDDEN_PEOPLE = 'Hidden or blocked people'
# The home's thread row, named by the peer's nickname.
THREAD_ROW = 'list item'
# The air's packets are of 185 bytes unless both ends offer more: each value at most 182.
WRITE_LENGTH = 182
CLEAR_HISTORY = 'Clear Message History'
CLEAR = 'Clear'
ARABIC_ROOM_TILE = '~\u063a\u0631\u0641\u0629 Bitchat'
ARABIC_CLOSE = '\u0625\u063a\u0644\u0627\u0642'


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

    def wait_for_central(self, device):
        """Waits until the program is connected and has written to the peer (its announcement).
        The program's Bluetooth notice can come late, and Bluetooth waits for its answer: it is
        answered as a user would, whenever it shows."""
        deadline = time.monotonic() + road.STEP_LIMIT
        centrals = []
        while time.monotonic() < deadline:
            centrals = self.ask({'centrals': True})['centrals']
            if centrals and self.ask({'writes': 0})['writes']:
                return
            device.dismiss_bluetooth_notice('')
            time.sleep(0.5)
        if centrals:
            raise road.RoadError('the program subscribed to the Bitchat peer (%s) but never wrote to it'
                                 % ', '.join(centrals))
        raise road.RoadError('the program never subscribed to the Bitchat peer')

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


def now_millis():
    return int(time.time() * 1000)


class PrivatePeer:
    """The peer's Noise side on the air: the announced Noise key, driven over JSON lines."""

    def __init__(self, air):
        self.air = air
        self.process = subprocess.Popen(['/usr/bin/python3', PEER_SCRIPT], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        self.taken = 0
        self.events = []

    def ask(self, request):
        self.process.stdin.write(json.dumps(request) + '\n')
        self.process.stdin.flush()
        answer = json.loads(self.process.stdout.readline() or '{"error": "the peer script ended"}')
        if 'error' in answer:
            raise road.RoadError('the Bitchat peer\'s Noise side: %s' % answer['error'])
        return answer

    def program_id(self):
        """The sender id of the program's latest announcement on the air."""
        deadline = time.monotonic() + road.STEP_LIMIT
        while time.monotonic() < deadline:
            for value in reversed(self.air.ask({'writes': 0})['writes']):
                frame = bytes.fromhex(value)
                if len(frame) > 22 and frame[0] == 1 and frame[1] == 1:
                    return frame[14:22].hex()
            time.sleep(0.5)
        raise road.RoadError('the program never announced itself to the Bitchat peer')

    def deliver(self, values):
        for value in values:
            self.air.notify(bytes.fromhex(value))

    def pump(self):
        """Reads what the program wrote since the last pass and notifies the peer's answers."""
        written = self.air.ask({'writes': self.taken})['writes']
        self.taken += len(written)
        answer = self.ask({'take': written, 'time': now_millis()})
        self.events.extend(answer['events'])
        self.deliver(answer['writes'])

    def wait_event(self, what, match):
        deadline = time.monotonic() + road.STEP_LIMIT
        while time.monotonic() < deadline:
            self.pump()
            for index, event in enumerate(self.events):
                if match(event):
                    return index, event
            time.sleep(0.5)
        raise road.RoadError('the Bitchat peer never heard %s' % what)

    def connect(self):
        """Initiates the handshake until the program announces its peer state on the channel."""
        setup = {'initiator': True, 'static': public.NOISE_SEED.hex(), 'ephemeral': os.urandom(32).hex(),
                 'remote': self.program_id(), 'time': now_millis(), 'writeLength': WRITE_LENGTH}
        self.ask({'noise': setup})
        self.deliver(self.ask({'start': True, 'time': now_millis()})['writes'])
        self.wait_event('the program\'s peer state', lambda event: event['kind'] == 'peerState')
        refused = [event for event in self.events if event['kind'] in ('handshakeRefused', 'undecryptable')]
        if refused:
            raise road.RoadError('the Bitchat peer refused what the program wrote: %s' % refused)

    def send(self, payload):
        self.deliver(self.ask({'send': payload, 'time': now_millis()})['writes'])

    def stop(self):
        road.end_process(self.process)


def on_right(device, name, role='push button'):
    """Whether the object so named lies in the right half of the window."""
    frame = device.wait_for('wendloper', 'frame')
    x, _y, w, _h = device.wait_still(name, role)
    return x + w // 2 > frame[0] + frame[2] // 2


def private_request(device, peer, server):
    """The peer's request raises one notification while the program is on its home page."""
    device.click('Chats', 'list item')
    device.wait_for('~New')
    peer.connect()
    if server.displayed() != 0:
        raise road.RoadError('a: a notification before any private text')
    peer.send({'kind': 'message', 'id': PRIVATE_ID, 'content': PRIVATE_TEXT})
    server.wait_displayed(1)
    device.shot('03_private_notification')


def receipt(peer, kind, message_id):
    """The index of the peer's first event of the program's `kind` receipt for `message_id`."""
    index, _ = peer.wait_event('a %s receipt for "%s"' % (kind, message_id),
                               lambda event: event['kind'] == kind and event.get('id') == message_id)
    return index


def private_page(device, peer, server):
    """The notification's action opens the request view; "Accept" shows the text, which the
    program reports delivered and then read; the reply reaches the peer and reads "Read" after
    the peer's receipt."""
    server.ctl('action', '0')
    device.wait_for(ACCEPT, 'push button')
    device.wait_for(PRIVATE_TEXT)
    device.shot('04_private_request')
    device.click(ACCEPT)
    device.wait_gone(ACCEPT, 'push button')
    device.wait_for(PRIVATE_TEXT)
    device.shot('05_private_accepted')
    delivered = receipt(peer, 'delivered', PRIVATE_ID)
    read = receipt(peer, 'read', PRIVATE_ID)
    if read < delivered:
        raise road.RoadError('a: the read receipt came before the delivered one')

    device.click(road.HINT, 'text')
    device.type(PRIVATE_REPLY)
    device.key('Return')
    device.wait_for(PRIVATE_REPLY)
    _, reply = peer.wait_event('"%s"' % PRIVATE_REPLY,
                               lambda event: event['kind'] == 'message' and event['content'] == PRIVATE_REPLY)
    peer.send({'kind': 'delivered', 'id': reply['id']})
    device.wait_for(DELIVERED)
    if device.query('find', READ, ''):
        raise road.RoadError('a: the reply reads "%s" before the peer\'s receipt' % READ)
    peer.send({'kind': 'read', 'id': reply['id']})
    device.wait_for(READ)
    device.shot('06_private_read')
    device.click('Close')
    device.wait_for('~New')


def restarted(device):
    """Over the same home: the thread row under the stored nickname, the room's and the thread's
    messages."""
    device.wait_for('~New')
    device.wait_for(PEER_NICKNAME, THREAD_ROW)
    device.shot('07_restarted_home')
    device.click(ROOM_TILE, '')
    device.wait_for(PEER_POST)
    device.wait_for(OWN_POST)
    device.click('Close')
    device.wait_for('~New')
    device.click(PEER_NICKNAME, THREAD_ROW)
    device.wait_for(PRIVATE_TEXT)
    device.wait_for(PRIVATE_REPLY)
    device.shot('07_restarted_private')
    device.click('Close')
    device.wait_for('~New')


def arabic_room(device):
    """The room and private pages in Arabic, their close buttons on the right."""
    device.click(ARABIC_ROOM_TILE, '')
    device.wait_for(PEER_POST)
    if not on_right(device, ARABIC_CLOSE):
        raise road.RoadError('a: the Arabic room page is not mirrored')
    device.shot('08_room_ar')
    device.click(ARABIC_CLOSE)
    device.wait_for(PEER_NICKNAME, THREAD_ROW)
    device.click(PEER_NICKNAME, THREAD_ROW)
    device.wait_for(PRIVATE_TEXT)
    if not on_right(device, ARABIC_CLOSE):
        raise road.RoadError('a: the Arabic private page is not mirrored')
    device.shot('08_private_ar')
    device.click(ARABIC_CLOSE)
    device.wait_for(PEER_NICKNAME, THREAD_ROW)


def dark_private(device):
    """The private page in the dark appearance."""
    # Only the page: its sections stay as they are for the erasure's opening of them.
    device.click('Settings', 'list item')
    device.wait_for(settings_road.SETTINGS_SHOWN, 'list item')
    settings_road.activate(device, 'Appearance', 'list item')
    device.click('Dark', 'radio button')
    device.key('Escape')
    device.wait_gone('Dark', 'radio button')
    device.click('Chats', 'list item')
    device.click(PEER_NICKNAME, THREAD_ROW)
    device.wait_for(PRIVATE_TEXT)
    device.shot('09_private_dark')
    device.click('Close')
    device.wait_for('~New')


def block_peer(device):
    """A message's actions sheet blocks the peer on the second tap of "Block"."""
    device.click(PEER_NICKNAME, THREAD_ROW)
    device.wait_for(PRIVATE_TEXT)
    device.click(ACTIONS)
    device.click(BLOCK, 'list item')
    device.wait_for(BLOCK_CONFIRM)
    device.shot('10_block_confirm')
    device.click(BLOCK, 'list item')
    device.wait_gone(BLOCK_CONFIRM)
    device.wait_gone(BLOCK, 'list item')
    device.shot('10_blocked')
    device.click('Close')
    device.wait_for('~New')


def clear_history(device):
    """The settings' history erasure: the room and the thread empty, the block kept."""
    settings_road.open_settings(device)
    settings_road.activate(device, CLEAR_HISTORY, 'list item')
    device.click(CLEAR, 'push button', last=True)
    device.wait_gone(CLEAR, 'push button')
    device.shot('11_cleared_settings')
    device.click('Chats', 'list item')
    device.wait_for('~New')
    device.wait_gone(PEER_NICKNAME, THREAD_ROW)
    device.click(ROOM_TILE, '')
    device.wait_for(ROOM_HEADING)
    for gone in (PEER_POST, OWN_POST, PRIVATE_TEXT, PRIVATE_REPLY):
        if device.query('find', gone, ''):
            raise road.RoadError('a: "%s" is still shown after the erasure' % gone)
    device.click(HIDDEN_PEOPLE, 'label')
    device.wait_for(UNBLOCK, 'push button')
    device.shot('11_cleared_room')
    device.click('Close')
    device.wait_for('~New')


def data_modes(device):
    """Every folder and file under the program's data folder whose mode is not 0700 or 0600."""
    folder = device.env['XDG_DATA_HOME']
    found = False
    wrong = []
    for top in os.listdir(folder):
        if top == 'keyrings':
            continue  # the desktop's keyring, not the program's
        found = True
        for path, folders, files in os.walk(os.path.join(folder, top)):
            for name, want in [(path, 0o700)] + [(os.path.join(path, f), 0o600) for f in files]:
                mode = os.lstat(name).st_mode & 0o7777
                if mode != want:
                    wrong.append('%s %o' % (os.path.relpath(name, folder), mode))
    if not found:
        raise road.RoadError('a: the program keeps no data folder')
    return wrong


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
    peer = None
    server = None
    try:
        if os.path.exists(air_program):
            steps.name = 'shared air'
            air = Air(air_program, root)
            device.env['WENDL_BLE_AIR_SOCKET'] = air.socket
            # The links' own lines, for the log's tail when a step fails.
            device.env['QT_LOGGING_RULES'] = 'wendl.ble.debug=true'
        device.start()
        if air:
            config = os.path.join(root, 'dunstrc')
            with open(config, 'w') as f:
                f.write(DUNSTRC)
            server = Notifications(device, config)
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
                air.wait_for_central(device)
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
        if installed and air:
            steps.name = 'private request'
            peer = PrivatePeer(air)
            private_request(device, peer, server)
            steps.name = 'private page'
            private_page(device, peer, server)
            steps.name = 'restart'
            device.restart_program()
            restarted(device)
        if installed:
            steps.name = 'settings row in Arabic'
            device.restart_program(LANG='ar_EG.UTF-8', LC_ALL='ar_EG.UTF-8', LANGUAGE='ar')
            if air:
                steps.name = 'room and private page in Arabic'
                arabic_room(device)
            device.click(ARABIC_SETTINGS, 'list item')
            settings_road.reveal(device, ARABIC_ROW, 'list item')
            device.shot('02_settings_ar')
        if air:
            device.restart_program(LANG='en_US.UTF-8', LC_ALL='en_US.UTF-8', LANGUAGE='en_US')
            steps.name = 'dark private page'
            device.wait_for('~New')
            dark_private(device)
            steps.name = 'data modes'
            wrong = data_modes(device)
            if wrong:
                raise road.RoadError('a: data with other modes than 0700 and 0600: %s' % ', '.join(wrong))
            steps.name = 'block'
            block_peer(device)
            steps.name = 'clear history'
            clear_history(device)
    except (road.RoadError, subprocess.SubprocessError) as error:
        road.report_failure('bitchat road', steps.name, error, [device])
        return 1
    finally:
        device.stop()
        for helper in (server, peer, air):
            if helper:
                helper.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0


if __name__ == '__main__':
    sys.exit(main())
