#!/usr/bin/python3
"""The settings page and its connection panel driven by the keyboard alone, read through the
accessibility tree.

  keyboard_road.py PROGRAM SHOTS_DIR

One device is made and onboarded as road.py makes and onboards them, and its settings tab is
opened. From there only keys are pressed: Tab until the accessibility tree reports the wanted
control focused, Space to press it, Escape to close. The section "Notifications and permissions"
is opened, its row "Connection options" opens the connection panel, whose controls are read (each
has a name and a role, and the panel's own are enabled; the page under it is out of the tree); its
"Advanced" part is opened and the address to share is read as text, with its copy button beside
it. Exits 1 and names the step that failed."""
import re
import subprocess
import sys
import time

import road

# Presses of Tab a control may lie away (the home page's tabs and the settings rows come first).
TAB_LIMIT = 150
ADDRESS = re.compile(r'(ws|http)://\S+:\d+/\S*')


def focused(device):
    """(role, name) of the object with the focus, or None."""
    found = device.query('focused')
    if not found:
        return None
    role, _, name = found.rstrip('\n').partition('\t')
    return role, name


def tab_to(device, name, role):
    """Presses Tab until the object so named has the focus; each press waits until the focus the
    tree reports has moved (on a loaded machine the tree lags the key)."""
    device.focus()
    before = focused(device)
    for _ in range(TAB_LIMIT):
        device.key('Tab')
        deadline = time.monotonic() + 30
        now = focused(device)
        while now == before and time.monotonic() < deadline:
            time.sleep(0.2)
            now = focused(device)
        if now == (role, name):
            return
        before = now
    raise road.RoadError('%s: Tab never reached "%s" (%s); last focused: %s' % (device.name, name, role, before))


def press(device, name, role):
    tab_to(device, name, role)
    device.key('space')


def controls(device):
    """The showing controls as (role, name, enabled, description)."""
    rows = []
    for line in (device.query('controls') or '').splitlines():
        role, name, state, description = (line.split('\t') + ['', '', ''])[:4]
        rows.append((role, name, state == 'enabled', description))
    return rows


def lan_addresses():
    """Whether the machine has an address on a network other than loopback."""
    out = subprocess.run(['ip', '-o', 'addr', 'show', 'up'], capture_output=True, text=True).stdout
    return [line for line in out.splitlines() if ' lo ' not in line and ' inet' in line]


def connection_panel(device, steps):
    steps.name = 'settings by keyboard'
    device.click('Settings', 'list item')
    device.wait_for('Appearance', 'list item')
    press(device, 'Notifications and permissions', 'list item')
    device.wait_for('Connection options', 'list item')
    device.shot('01_section')
    press(device, 'Connection options', 'list item')

    steps.name = 'connection panel read'
    device.wait_for('Advanced', 'push button')
    device.shot('02_panel')
    # The page under the modal panel is out of the tree while the panel shows.
    if device.count('Connection options', 'list item'):
        raise road.RoadError('%s: the settings page under the panel is still in the accessibility tree' %
                             device.name)
    shown = controls(device)
    unnamed = [c for c in shown if c[0] in ('push button', 'toggle button', 'check box', 'list item') and
               not c[1].strip()]
    if unnamed:
        raise road.RoadError('%s: controls without a name: %s' % (device.name, unnamed))
    for name in ('Close', 'Advanced'):
        if not any(c[0] == 'push button' and c[1] == name and c[2] for c in shown):
            raise road.RoadError('%s: no enabled button "%s" among %s' % (device.name, name, shown))

    steps.name = 'shared address read'
    press(device, 'Advanced', 'push button')
    device.wait_for('Address shared by another device', 'text')
    device.shot('03_advanced')
    if not lan_addresses():
        print('keyboard road: the machine has no network but loopback, so no address to read')
    else:
        address = device.wait_for_label(ADDRESS.pattern)
        copy = [c for c in controls(device) if c[0] == 'push button' and c[1] == 'Invite someone']
        if not any(c[3] == address for c in copy):
            raise road.RoadError('%s: no copy button for %s among %s' % (device.name, address, copy))

    steps.name = 'panel closed by Escape'
    device.key('Escape')
    device.wait_gone('Advanced', 'push button')
    device.wait_for('Connection options', 'list item')
    device.shot('04_closed')


if __name__ == '__main__':
    sys.exit(road.run_device('keyboard road', 'Keys', connection_panel))
