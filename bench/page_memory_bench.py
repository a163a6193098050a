#!/usr/bin/python3
"""The program's resident memory on its Chats page, before and after every page was opened once and
closed, beside Qt's own minimal Quick window.

  page_memory_bench.py PROGRAM MINIMAL_WINDOW

The release program is made one device as the roads make them (tests/road/road.py: its own HOME,
session bus with an unlocked keyring, accessibility bus and virtual display) over a fresh profile,
onboarded, and read once its resident memory holds still on the Chats page. It then opens every
page it can reach from there through its own controls (the rail's destinations, the pages the
bar, the list and the "New" menu push, every page and dialog of the settings and the emergency
page), closes each again, goes back to Chats and is read again. MINIMAL_WINDOW (one Rectangle in
a QQuickView) is started on the same display and read the same way. Prints the figures; exits 1
when the walk failed or the resident memory after it exceeds its target."""
import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'road'))
import road  # noqa: E402
import settings_road  # noqa: E402

TARGET = 1.20
# Readings of the resident memory, half a second apart, that must agree within SETTLED for it to
# count as still; at most SETTLE_LIMIT seconds are waited.
SETTLE_READINGS = 8
SETTLED = 0.01
SETTLE_LIMIT = 120

# The pages of the Chats tab and the bar above every tab: (what opens it, its role, what shows it
# opened and its role). Each is left by Escape, the navigator's back key.
BAR_PAGES = [('Moments', 'push button', 'Close', 'push button'),
             ("Let my contacts know if I don't arrive", 'push button', 'Close', 'push button'),
             ('Bitchat room', 'list item', 'Close', 'push button')]
# The entries of the "New" menu.
NEW_PAGES = [('Add a contact in person', 'Close', 'push button'), ('Create a group', 'Close', 'push button')]
# The rows of the emergency tab that open a page or a dialog, as the settings' rows are given
# (tests/road/settings_road.py): title, what shows it opened, the key that leaves it (none: that
# button is clicked).
EMERGENCY_ROWS = [('Quick messages', 'Cancel', None), ('Relay mode', 'Close', 'Escape'),
                  ('Check that Wendloper works', 'Close', 'Escape')]


def resident_kb(pid):
    with open('/proc/%d/status' % pid) as status:
        for line in status:
            if line.startswith('VmRSS:'):
                return int(line.split()[1])
    raise road.RoadError('process %d reports no resident memory' % pid)


def settled_kb(pid):
    """The resident memory of `pid` once SETTLE_READINGS readings in a row agree within SETTLED."""
    readings = []
    deadline = time.monotonic() + SETTLE_LIMIT
    while time.monotonic() < deadline:
        readings = (readings + [resident_kb(pid)])[-SETTLE_READINGS:]
        if len(readings) == SETTLE_READINGS and max(readings) - min(readings) <= SETTLED * max(readings):
            return readings[-1]
        time.sleep(0.5)
    raise road.RoadError('the resident memory of %d did not hold still: %s kB' % (pid, readings))


def leave(device, shown, role):
    device.wait_still(shown, role)
    device.focus()
    device.key('Escape')
    device.wait_gone(shown, role)


def walk(device, steps):
    for name, role, shown, shown_role in BAR_PAGES:
        steps.name = '"%s"' % name
        device.click(name, role)
        leave(device, shown, shown_role)
        device.wait_for('~New')
    for name, shown, shown_role in NEW_PAGES:
        steps.name = '"%s"' % name
        device.click('New')
        device.click(name, 'list item')
        leave(device, shown, shown_role)
        device.wait_for('~New')
    steps.name = 'Around me'
    device.click('Around me', 'list item')
    device.wait_for('Sort & Filter')
    steps.name = 'Emergency'
    device.click('Emergency', 'list item')
    open_rows(device, steps, EMERGENCY_ROWS)
    steps.name = 'settings'
    settings_road.open_settings(device)
    open_rows(device, steps, settings_road.ROWS)
    steps.name = 'back to Chats'
    device.click('Chats', 'list item')
    device.wait_for('~New')


def open_rows(device, steps, rows):
    for title, shown, key in rows:
        steps.name = '"%s"' % title
        name, role = shown if isinstance(shown, tuple) else (shown, 'push button')
        settings_road.activate(device, title, 'list item', last=title == 'Chats')
        device.wait_still(name, role)
        device.focus()
        if key:
            device.key(key)
        else:
            device.click(name, role)
        device.wait_for(title, 'list item')
        device.wait_gone(name, role)


def minimal_window_kb(device, program):
    """The settled resident memory of Qt's minimal Quick window on the device's display."""
    window = subprocess.Popen([program], env=device.env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        shown = window.stdout.readline().strip()
        if shown != 'shown':
            raise road.RoadError('the minimal window did not show: %s' % shown)
        return settled_kb(window.pid)
    finally:
        road.end_process(window)


def main():
    program, minimal = sys.argv[1], sys.argv[2]
    root = tempfile.mkdtemp(prefix='wendloper-page-memory.')
    shots = os.path.join(root, 'shots')
    os.makedirs(shots)
    device = road.Device('a', program, root, shots)
    # The release program logs no debug lines; nothing of the sanitizers applies.
    device.env.pop('ASAN_OPTIONS', None)
    steps = road.Steps()
    try:
        device.start()
        steps.name = 'onboarding'
        road.onboard(device, 'Walker')
        device.wait_for('~New')
        # The Bluetooth notice, where it comes, comes within moments of the list.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline and not device.query('find', 'Bluetooth', 'page tab'):
            time.sleep(0.5)
        device.wait_for('~New')
        pid = device.processes[-1].pid
        steps.name = 'idle'
        idle = settled_kb(pid)
        walk(device, steps)
        steps.name = 'after the walk'
        after = settled_kb(pid)
        steps.name = 'minimal window'
        floor = minimal_window_kb(device, minimal)
    except (road.RoadError, subprocess.SubprocessError) as error:
        road.report_failure('page memory bench', steps.name, error, [device])
        return 1
    finally:
        device.stop()
        shutil.rmtree(root, ignore_errors=True)
    ratio = after / idle
    print('idle on Chats: %.1f MB; after walking every page: %.1f MB; Qt minimal Quick window: %.1f MB'
          % (idle / 1024, after / 1024, floor / 1024))
    print('figure: resident idle on the Chats page vs Qt minimal Quick window: ratio %.2f (%.0f MB vs %.0f MB, '
          'no target)' % (idle / floor, idle / 1024, floor / 1024))
    print('figure: resident after walking every page vs before: ratio %.2f (target <= %.2f)' % (ratio, TARGET))
    if ratio > TARGET:
        print('page memory bench: the walk left %.0f MB more resident' % ((after - idle) / 1024), file=sys.stderr)
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
