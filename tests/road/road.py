#!/usr/bin/python3
"""The program twice on one machine, as on two devices, driven through its accessibility tree.

  road.py PROGRAM SHOTS_DIR

Each device gets its own HOME and XDG folders, its own private D-Bus session with an unlocked
keyring (as scripts/run-app makes them), its own accessibility bus and its own virtual display, so
both windows are in the foreground. Controls are found by accessible name over that session's
accessibility bus and clicked with xdotool; every step waits for what it expects to appear.
Screenshots of both windows go to SHOTS_DIR at each step. Exits 1 and names the step that failed."""
import hashlib
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import desktop_session

STEP_LIMIT = 300  # seconds a step may wait for what it expects (generous: a loaded machine is slow)
# The message draft field, named by its placeholder, in English and in Arabic.
HINT = 'Write a message'
HINT_ARABIC = '\u0627\u0643\u062a\u0628 \u0631\u0633\u0627\u0644\u0629'


class RoadError(Exception):
    pass


def end_process(process, limit=20):
    """Asks a child process to end, and kills it when it has not within `limit` seconds."""
    if process.poll() is not None:
        return
    process.send_signal(signal.SIGTERM)
    try:
        process.wait(timeout=limit)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()


class Device:
    def __init__(self, name, program, root, shots):
        self.name = name
        self.program = program
        self.shots = shots
        self.home = os.path.join(root, name)
        self.runtime = os.path.join(self.home, 'run')
        os.makedirs(self.runtime, mode=0o700)
        self.processes = []
        self.env = dict(os.environ)
        self.env.update({
            'HOME': self.home,
            'XDG_RUNTIME_DIR': self.runtime,
            'XDG_CONFIG_HOME': os.path.join(self.home, '.config'),
            'XDG_DATA_HOME': os.path.join(self.home, '.local', 'share'),
            'XDG_CACHE_HOME': os.path.join(self.home, '.cache'),
            'QT_LINUX_ACCESSIBILITY_ALWAYS_ON': '1',
            'QT_ACCESSIBILITY': '1',
            # The road checks behaviour; the sanitizers' leak report at the end is the unit tests' job.
            'ASAN_OPTIONS': 'detect_leaks=0',
            'LANG': 'en_US.UTF-8',
            'LC_ALL': 'en_US.UTF-8',
            'LANGUAGE': 'en_US',
        })
        for key in ('QT_QPA_PLATFORM', 'WAYLAND_DISPLAY', 'DBUS_SESSION_BUS_ADDRESS', 'AT_SPI_BUS_ADDRESS'):
            self.env.pop(key, None)

    def start(self):
        bus = subprocess.run(['dbus-daemon', '--session', '--fork', '--print-address=1', '--print-pid=1'],
                             env=self.env, capture_output=True, text=True, check=True).stdout.split('\n')
        self.env['DBUS_SESSION_BUS_ADDRESS'] = bus[0].strip()
        self.pids = [int(bus[1])]
        # A watcher for the tray icon and an unlocked screen saver, as a desktop session has.
        self.processes.append(desktop_session.start(self.env))
        subprocess.run(['gnome-keyring-daemon', '--unlock', '--components=secrets'], env=self.env,
                       input='wendloper', stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, text=True)
        read, write = os.pipe()
        xvfb = subprocess.Popen(['Xvfb', '-displayfd', str(write), '-ac', '-nolisten', 'tcp', '-screen', '0',
                                 '1366x768x24'], pass_fds=(write,), env=self.env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write)
        with os.fdopen(read) as display:
            number = display.readline().strip()
        if not number:
            raise RoadError('%s: the virtual display did not start' % self.name)
        self.processes.append(xvfb)
        self.env['DISPLAY'] = ':' + number
        # The accessibility bus before the program, so that the program finds it at its start.
        subprocess.run(['dbus-send', '--session', '--print-reply', '--dest=org.a11y.Bus', '/org/a11y/bus',
                        'org.a11y.Bus.GetAddress'], env=self.env, capture_output=True, check=True)
        self.log = open(os.path.join(self.home, 'program.log'), 'w')
        self.processes.append(subprocess.Popen([self.program], env=self.env, stdout=self.log,
                                               stderr=subprocess.STDOUT))

    def restart_program(self, **env):
        """Ends the program and starts it again over the same home and buses, with `env` changed."""
        self.stop_program()
        self.start_program(**env)

    def stop_program(self):
        """Ends the program; its home, buses and display stay."""
        end_process(self.processes.pop(), limit=60)

    def start_program(self, **env):
        """Starts the program again after stop_program, with `env` changed."""
        self.env.update(env)
        self.processes.append(subprocess.Popen([self.program], env=self.env, stdout=self.log,
                                               stderr=subprocess.STDOUT))

    def stop(self):
        for process in reversed(self.processes):
            end_process(process)
        for pid in getattr(self, 'pids', []):
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass

    # The accessibility tree is read by a child process on this device's buses, so that each
    # device's session stays its own.
    def query(self, *args):
        result = subprocess.run(['/usr/bin/python3', os.path.join(os.path.dirname(__file__), 'atspi_query.py')]
                                + list(args), env=self.env, capture_output=True, text=True, timeout=180)
        if result.returncode != 0:
            return None
        return result.stdout

    def wait_for(self, name, role='', limit=STEP_LIMIT):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if self.processes[-1].poll() is not None:
                raise RoadError('%s: the program ended while waiting for "%s"' % (self.name, name))
            found = self.query('find', name, role)
            if found:
                return [int(v) for v in found.split()]
            self.dismiss_bluetooth_notice(name)
            time.sleep(0.5)
        raise RoadError('%s: "%s" did not appear' % (self.name, name))

    def dismiss_bluetooth_notice(self, awaited):
        """Without a Bluetooth adapter the program explains Bluetooth once, soon after its list
        first shows; the notice is answered whenever it stands in the way."""
        if awaited in ('Bluetooth', 'Continue') or not self.query('find', 'Bluetooth', 'page tab'):
            return
        found = self.query('find', 'Continue', 'push button')
        if found:
            x, y, w, h = [int(v) for v in found.split()]
            self.focus()
            self.xdotool('mousemove', str(x + w // 2), str(y + h // 2), 'click', '1')

    def wait_gone(self, name, role='', limit=STEP_LIMIT):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if not self.query('find', name, role):
                return
            time.sleep(0.5)
        raise RoadError('%s: "%s" did not go' % (self.name, name))

    def wait_for_label(self, pattern, limit=STEP_LIMIT):
        """The first showing name that matches `pattern` in full."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            for line in (self.query('labels') or '').splitlines():
                if re.fullmatch(pattern, line.strip()):
                    return line.strip()
            time.sleep(0.5)
        raise RoadError('%s: nothing matching "%s" appeared' % (self.name, pattern))

    def wait_still(self, name, role='', last=False, limit=STEP_LIMIT):
        """The place of the first (or last) showing object so named once two readings in a row agree.
        While a page slides in or out its controls are shown where they will not stay, and the
        page stack takes no press until the slide is over; on a loaded machine a reading can fall
        into the slide."""
        deadline = time.monotonic() + limit
        place = self.wait_for(name, role, limit)
        while True:
            found = self.query('last' if last else 'find', name, role)
            again = [int(v) for v in found.split()] if found else None
            if again == place:
                return place
            if time.monotonic() >= deadline:
                raise RoadError('%s: "%s" did not hold still' % (self.name, name))
            # Gone meanwhile (a page came over it): waited for again, the Bluetooth notice answered.
            place = again or self.wait_for(name, role, max(deadline - time.monotonic(), 1))

    def click(self, name, role='push button', last=False):
        x, y, w, h = self.wait_still(name, role, last)
        self.focus()
        self.xdotool('mousemove', str(x + w // 2), str(y + h // 2), 'click', '1')

    def count(self, name, role=''):
        return int(self.query('count', name, role) or 0)

    def wait_count(self, name, count, role='', limit=STEP_LIMIT):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if self.count(name, role) >= count:
                return
            time.sleep(0.5)
        raise RoadError('%s: fewer than %d "%s" appeared' % (self.name, count, name))

    def focus(self):
        """Gives the program's window the input focus, as a window manager would: each display has
        no other client, so the window stays in the foreground."""
        # Without a window manager a closed popup window leaves the focus where X had it, so Qt
        # hears no focus event; the focus goes to the root window and back to have one.
        root = subprocess.run(['xwininfo', '-root'], env=self.env, capture_output=True, text=True).stdout
        found = re.search(r'Window id: (0x[0-9a-f]+)', root)
        windows = subprocess.run(['xdotool', 'search', '--onlyvisible', '--pid', str(self.processes[-1].pid)],
                                 env=self.env, capture_output=True, text=True).stdout.split()
        if found and windows:
            subprocess.run(['xdotool', 'windowfocus', found.group(1)], env=self.env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            subprocess.run(['xdotool', 'windowfocus', windows[0]], env=self.env,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def type(self, text):
        self.xdotool('type', '--delay', '20', text)

    def key(self, *keys):
        self.xdotool('key', *keys)

    def xdotool(self, *args):
        subprocess.run(['xdotool'] + list(args), env=self.env, check=True)

    def shot(self, step):
        subprocess.run(['import', '-window', 'root', os.path.join(self.shots, '%s_%s.png' % (step, self.name))],
                       env=self.env, capture_output=True)


def _confirm_field(device, field, role, text, confirm, gone, what, last=False):
    """Types `text` into `field` and confirms it with `confirm` until `gone` goes, at most three
    times: on a loaded machine keys can come before the opening dialog has given the field the
    focus, or a completer can take the confirming key for its own popup."""
    for _ in range(3):
        device.click(field, role, last=last)
        device.key('ctrl+a')
        device.type(text)
        confirm()
        try:
            device.wait_gone(gone[0], gone[1], limit=90)
            return
        except RoadError:
            continue
    raise RoadError('%s: the %s did not take "%s"' % (device.name, what, text))


def enter_date(device, title, text):
    """Types `text` into the date picker's field and confirms it."""
    _confirm_field(device, title, 'text', text, lambda: device.click('OK'), ('OK', 'push button'), 'date picker',
                   last=True)


def choose_file(device, path):
    """Types `path` into the open file dialog's name field and confirms it."""
    _confirm_field(device, 'File name:', 'text', path, lambda: device.key('Return'), ('File name:', 'text'),
                   'file dialog')


def onboard(device, nickname):
    device.click('Get started')
    device.click('Date of birth')
    enter_date(device, 'Date of birth', '01/02/1990')
    device.click('Continue')
    device.click('Accept and continue')
    device.click('Your nickname', 'text')
    device.type(nickname)
    device.click('Continue')
    device.click('Skip')


def listening_ports(pid):
    """The TCP ports the process listens on, from ss."""
    out = subprocess.run(['ss', '-ltnpH'], capture_output=True, text=True, check=True).stdout
    ports = []
    for line in out.splitlines():
        if 'pid=%d,' % pid in line:
            ports.append(int(line.split()[3].rsplit(':', 1)[1]))
    return sorted(set(ports))


def add_in_person(a, b):
    """Both open the in-person page; B joins A's port in the connection panel; both compare."""
    for device in (a, b):
        device.click('~New')
        device.click('~Add a contact in person', '')
        device.focus()
        device.wait_for('~Connection options')
        device.shot('02_in_person')
    ports = listening_ports(a.processes[-1].pid)
    if not ports:
        raise RoadError('a: the program listens on no TCP port')
    b.click('~Connection options')
    b.click('~Advanced')
    joined = False
    for port in ports:
        b.click('Address shared by another device', 'text')
        b.key('ctrl+a')
        b.type('127.0.0.1:%d' % port)
        b.shot('02_join')
        b.click('~Join')
        try:
            b.wait_gone('Address shared by another device', 'text', limit=90)
            b.focus()
            joined = True
            break
        except RoadError:
            continue
    if not joined:
        raise RoadError('b: joining a on %s did not close the panel' % ports)
    a.focus()
    # The code is read digit by digit ("1 2 3 4 5 6"); the verification page draws it as "123 456".
    codes = [device.wait_for_label(r'\d( ?\d){5}') for device in (a, b)]
    for device in (a, b):
        device.shot('03_code')
    if codes[0].replace(' ', '') != codes[1].replace(' ', ''):
        raise RoadError('the devices show different codes: %s' % codes)
    for device in (a, b):
        device.click('Codes match')
    for device in (a, b):
        device.wait_for('Contact added')
        device.shot('04_added')


def close_in_person(*devices):
    """Each given device closes the in-person page it added the contact on."""
    for device in devices:
        device.click('Close')
        device.wait_gone('Add a contact in person', 'label')


def chat(a, b):
    """Both open the chat from the added contact; A sends two lines, which B reads."""
    for device in (a, b):
        device.click('Chat')
        device.focus()
        device.wait_for(HINT, 'text')
    a.click(HINT, 'text')
    a.type('first line')
    a.key('shift+Return')
    a.type('second line')
    a.key('Return')
    b.focus()
    b.wait_for('~first line')
    b.wait_for('~second line')
    for device in (a, b):
        device.shot('05_chat')
    a.wait_for('~Read')
    a.shot('06_read')


# Shown by the chat page only.
CHAT_SHOWN = 'Attach a file'
# The three ways back from a page: its back control (named "Close") and two keys.
BACK_WAYS = ('control', 'Escape', 'alt+Left')


def go_back(device, way, shown):
    """Leaves the page that shows the push button `shown` the `way` given, and waits until it went."""
    device.wait_still(shown, 'push button')
    if way == 'control':
        device.click('Close')
    else:
        device.focus()
        device.key(way)
    device.wait_gone(shown, 'push button')


def leave_chats(device, contact):
    """The chat that took the place of the in-person page (it is open) and the one the list opens,
    left each way back: the home page comes back each time."""
    go_back(device, BACK_WAYS[0], CHAT_SHOWN)
    device.wait_for('~New')
    for way in BACK_WAYS:
        device.click(contact, 'label')
        go_back(device, way, CHAT_SHOWN)
        device.wait_for('~New')
    device.shot('11_back_home')


FILE_BYTES = 40 << 20


def send_file(a, b, size=FILE_BYTES, name='field-notes.bin'):
    """A sends a 40 MB file (`size` bytes) chosen in the file dialog; B receives it after its
    consent; A reads Read on it too. B's home holds no other file of that size."""
    folder = os.path.join(a.home, 'Documents')
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name)
    with open(path, 'wb') as f:
        f.write(os.urandom(size))
    reads = a.count('~Read')
    a.click('Attach a file')
    a.click('~File', '')
    a.wait_for('File name:', 'text')
    a.shot('07_file_dialog')
    choose_file(a, path)
    a.focus()
    b.focus()
    b.click('Receive file')
    b.wait_for('Cancel')
    b.shot('08_consent')
    b.click('Receive file', last=True)
    b.wait_gone('Cancel')
    received = b.home
    deadline = time.monotonic() + STEP_LIMIT
    while time.monotonic() < deadline:
        # Stored under a name of the program's own choosing; a partial file may reach the full size
        # before its rename, so it does not count.
        done = [os.path.join(d, f) for d, _, files in os.walk(received) for f in files
                if not f.endswith('.part') and os.path.isfile(os.path.join(d, f)) and
                os.path.getsize(os.path.join(d, f)) == size]
        if done:
            break
        time.sleep(0.5)
    else:
        raise RoadError('%s: the 40 MB file never arrived whole' % b.name)
    if sha256(path) != sha256(done[0]):
        raise RoadError('%s: the received file differs from the sent one' % b.name)
    b.shot('09_received')
    a.wait_count('~Read', reads + 1)
    a.shot('10_file_read')


def sha256(path):
    digest = hashlib.sha256()
    with open(path, 'rb') as f:
        for block in iter(lambda: f.read(1 << 20), b''):
            digest.update(block)
    return digest.hexdigest()


def report_failure(road, step, error, devices, logs=('program.log',)):
    """Names the failed step, with each device's screenshot, accessibility tree and log tails."""
    print('%s: %s: %s' % (road, step, error), file=sys.stderr)
    for device in devices:
        device.shot('failed_' + step.replace(' ', '_'))
        print('--- %s accessibility tree' % device.name, file=sys.stderr)
        print(device.query('dump') or '(unreadable)', file=sys.stderr)
    for device in devices:
        for name in logs:
            log = os.path.join(device.home, name)
            if os.path.exists(log):
                print('--- %s %s (last lines)' % (device.name, name), file=sys.stderr)
                with open(log, errors='replace') as f:
                    sys.stderr.writelines(f.readlines()[-30:])


class Steps:
    """The name of the running step, for the failure report."""

    def __init__(self):
        self.name = 'start'


def run_devices(road_name, body, logs=('program.log',), before_start=None):
    """Makes the two devices of the command line's PROGRAM (screenshots to SHOTS_DIR), onboards them
    as Alice and Bob until their lists show, then runs body(a, b, steps, root), which names its
    steps in `steps`; answers the exit code. `before_start(device)`, when given, runs before each
    program starts and may answer something whose stop() ends with the road."""
    program, shots = sys.argv[1], sys.argv[2]
    shutil.rmtree(shots, ignore_errors=True)
    os.makedirs(shots)
    root = tempfile.mkdtemp(prefix='wendloper-%s.' % road_name.replace(' ', '-'))
    devices = [Device('a', program, root, shots), Device('b', program, root, shots)]
    steps = Steps()
    helpers = []
    try:
        for device in devices:
            if before_start:
                helpers.append(before_start(device))
            device.start()
        steps.name = 'onboarding'
        for device, nickname in zip(devices, ('Alice', 'Bob')):
            onboard(device, nickname)
        for device in devices:
            device.wait_for('~New')
        body(devices[0], devices[1], steps, root)
    except (RoadError, subprocess.SubprocessError) as error:
        report_failure(road_name, steps.name, error, devices, logs)
        return 1
    finally:
        for device in devices:
            device.stop()
        for helper in helpers:
            if helper is not None:
                helper.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0


def run_device(road_name, nickname, body):
    """Makes one device of the command line's PROGRAM (screenshots to SHOTS_DIR), onboards it as
    `nickname` until its list shows, then runs body(device, steps), which names its steps in
    `steps`; answers the exit code."""
    program, shots = sys.argv[1], sys.argv[2]
    shutil.rmtree(shots, ignore_errors=True)
    os.makedirs(shots)
    root = tempfile.mkdtemp(prefix='wendloper-%s.' % road_name.replace(' ', '-'))
    device = Device('a', program, root, shots)
    steps = Steps()
    try:
        device.start()
        steps.name = 'onboarding'
        onboard(device, nickname)
        device.wait_for('~New')
        body(device, steps)
    except (RoadError, subprocess.SubprocessError) as error:
        report_failure(road_name, steps.name, error, [device])
        return 1
    finally:
        device.stop()
        shutil.rmtree(root, ignore_errors=True)
    return 0


def main():
    def body(a, b, steps, root):
        for device in (a, b):
            # The Bluetooth notice, where it comes, comes within moments of the list.
            deadline = time.monotonic() + 10
            while time.monotonic() < deadline and not device.query('find', 'Bluetooth', 'page tab'):
                time.sleep(0.5)
            device.wait_for('~New')
            device.shot('01_home')
        steps.name = 'in-person addition'
        add_in_person(a, b)
        steps.name = 'chat'
        chat(a, b)
        steps.name = 'file'
        send_file(a, b)
        steps.name = 'back from the chat'
        leave_chats(a, 'Bob')

    return run_devices('road', body)


if __name__ == '__main__':
    sys.exit(main())
