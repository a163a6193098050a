#!/usr/bin/python3
"""The baby monitor between two running programs, heard on the listener's own sound server.

  monitor_road.py PROGRAM SHOTS_DIR

The devices are made as road.py makes them, each with the road desktop (a status-notifier watcher
and an unlocked screen saver), a notification server (dunst: a session stays visible) and a
PulseAudio server of its own; A's microphone hears a 440 Hz
tone for the whole road. They add each other in person and both open the baby monitor from the
conversation's menu: A chooses "Monitor here", B "Listen here" and pastes the invitation text read
from A's page. A starts after the warning. Both tray items show (A "Microphone active", B
"Listening active") and B's server plays A's tone. A stops: B shows "Monitoring stopped" and both
tray items go. B started again in Arabic opens its mirrored page. Exits 1 and names the step that
failed."""
import math
import os
import subprocess
import sys
import time

import desktop_session
import road
from private_audio import PrivateAudio
from sos_road import DUNSTRC, Notifications

TONE_HERTZ = 440
TONE_DBFS = -6  # peak; a full-scale frame would refuse the monitor's calibration
LEVEL_FLOOR = -30  # dBFS, the least RMS level B must play the tone at
LISTEN_SECONDS = 4

ENGLISH = {
    'menu': '\u22ee', 'entry': 'Baby monitor', 'monitor': 'Monitor here', 'listen': 'Listen here',
    'invitation': 'Invitation', 'start': 'Start monitoring', 'continue': 'Continue', 'confirm': 'Confirm',
    'microphone': 'Microphone active', 'listening': 'Listening active', 'stop': 'Stop',
    'stopped': 'Monitoring stopped',
}
ARABIC = {
    'menu': '\u22ee', 'entry': 'مراقبة الطفل', 'monitor': 'المراقبة هنا', 'listen': 'الاستماع هنا',
    'invitation': 'دعوة',
}


def with_audio(device):
    """The device's own sound server, the program's through its environment; A's microphone hears
    the tone for the whole road."""
    device.audio = PrivateAudio(os.path.join(device.home, 'pulse'))
    device.env = device.audio.client_env(device.env)
    if device.name == 'a':
        path = os.path.join(device.audio.folder, 'tone.wav')
        subprocess.run(['sox', '-n', '-r', '44100', '-c', '1', path, 'synth', '3600', 'sine', str(TONE_HERTZ),
                        'gain', str(TONE_DBFS)], check=True, capture_output=True)
        device.audio.children.append(subprocess.Popen(['paplay', '--device=vspk', path],
                                                      env=device.audio.client_env(),
                                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    return device.audio


def tray_texts(device):
    """The tooltip texts of each item the device's watcher holds."""
    import dbus
    import dbus.bus
    bus = dbus.bus.BusConnection(device.env['DBUS_SESSION_BUS_ADDRESS'])
    texts = []
    try:
        for name in desktop_session.registered_items(device.env):
            service, path = name.split('/', 1) if '/' in name else (name, 'StatusNotifierItem')
            try:
                properties = dbus.Interface(bus.get_object(service, '/' + path), dbus.PROPERTIES_IFACE)
                tooltip = properties.Get('org.kde.StatusNotifierItem', 'ToolTip')
                texts.append(str(tooltip[2]) + ' ' + str(tooltip[3]))
            except dbus.DBusException:
                continue  # an item whose owner has just gone
    finally:
        bus.close()
    return texts


def wait_tray(device, text, shown):
    deadline = time.monotonic() + road.STEP_LIMIT
    while time.monotonic() < deadline:
        if any(text in item for item in tray_texts(device)) == shown:
            return
        time.sleep(0.5)
    raise road.RoadError('%s: the tray item "%s" %s' % (device.name, text, 'never showed' if shown else 'stayed'))


def open_monitor(device, names):
    """Opens the baby monitor from the conversation's menu, on its role choice."""
    device.focus()
    device.click(names['menu'])
    device.click(names['entry'], 'menu item')
    device.focus()
    device.wait_for(names['monitor'], 'push button')


def accept_warning(device):
    device.wait_for(ENGLISH['continue'], 'push button')
    device.shot('23_warning')
    device.click(ENGLISH['continue'], last=True)
    device.wait_gone(ENGLISH['continue'], 'push button')


def invitation_of(device):
    """The invitation text shown on the monitor's pairing view."""
    deadline = time.monotonic() + road.STEP_LIMIT
    while time.monotonic() < deadline:
        text = (device.query('text', ENGLISH['invitation'], 'text') or '').strip()
        if text:
            return text
        time.sleep(0.5)
    raise road.RoadError('%s: no invitation text on the pairing view' % device.name)


def tone_of(path):
    """The RMS level in dBFS and the rough frequency of a WAV, from sox."""
    result = subprocess.run(['sox', path, '-n', 'remix', '-', 'stat'], capture_output=True, text=True,
                            timeout=road.STEP_LIMIT)
    values = {}
    for line in result.stderr.split('\n'):
        if ':' in line:
            key, value = line.split(':', 1)
            values[key.strip()] = value.strip()
    try:
        rms = float(values['RMS     amplitude'])
        frequency = float(values['Rough   frequency'])
    except (KeyError, ValueError):
        raise road.RoadError('sox has no level for %s: %s' % (path, result.stderr))
    return (20 * math.log10(rms) if rms > 0 else float('-inf')), frequency


def hear_tone(b, root):
    """B's server plays A's tone: a few seconds of "vout" from parec, their level and frequency."""
    deadline = time.monotonic() + road.STEP_LIMIT
    attempt = 0
    while True:
        attempt += 1
        path = os.path.join(root, 'heard-%d.wav' % attempt)
        monitor = b.audio.monitor_output(path)
        # Counted in bytes of sound (mono 16-bit at 44100 Hz), not on the wall clock.
        while not os.path.exists(path) or os.path.getsize(path) < 44 + LISTEN_SECONDS * 44100 * 2:
            if time.monotonic() > deadline:
                break
            time.sleep(0.2)
        monitor.stop()
        level, frequency = tone_of(path)
        if level > LEVEL_FLOOR and abs(frequency - TONE_HERTZ) < TONE_HERTZ * 0.1:
            return level, frequency
        if time.monotonic() > deadline:
            raise road.RoadError('b: played %.1f dBFS at %.0f Hz, not the tone' % (level, frequency))


def main():
    return road.run_devices('monitor road', run, ('program.log', 'dunst.log'), before_start=with_audio)


def run(a, b, steps, root):
    servers = []
    try:
        monitor(a, b, steps, root, servers)
    finally:
        for server in servers:
            server.stop()


def monitor(a, b, steps, root, servers):
    steps.name = 'in-person addition'
    road.add_in_person(a, b)
    steps.name = 'chat'
    for device in (a, b):
        device.click('Chat')
        device.focus()
        device.wait_for(road.HINT, 'text')

    steps.name = 'role choice'
    for device in (a, b):
        open_monitor(device, ENGLISH)
        device.shot('20_role_choice')
    # The notification servers from here on: their windows sit where the conversation's menu is.
    config = os.path.join(root, 'dunstrc')
    with open(config, 'w') as f:
        f.write(DUNSTRC)
    servers.extend(Notifications(device, config) for device in (a, b))

    steps.name = 'pairing'
    # The monitor's code waits for the listener; its start is offered once the listener joined.
    a.click(ENGLISH['monitor'])
    invitation = invitation_of(a)
    a.shot('21_pairing')
    b.click(ENGLISH['listen'])
    b.click(ENGLISH['invitation'], 'text')
    b.shot('21_invitation_entry')
    b.key('ctrl+a')
    b.type(invitation)
    b.click(ENGLISH['listen'])
    accept_warning(b)
    b.wait_gone(ENGLISH['invitation'], 'text')
    b.shot('22_joined')

    steps.name = 'start'
    a.wait_for(ENGLISH['start'], 'push button')
    a.shot('22_ready')
    a.click(ENGLISH['start'])
    accept_warning(a)
    # The monitor may calibrate first: its Confirm takes once the detector has heard enough.
    deadline = time.monotonic() + road.STEP_LIMIT
    while not a.query('find', ENGLISH['microphone']):
        if time.monotonic() > deadline:
            raise road.RoadError('a: "%s" did not appear' % ENGLISH['microphone'])
        if a.query('find', ENGLISH['confirm'], 'push button'):
            a.shot('24_calibration')
            a.click(ENGLISH['confirm'])
        time.sleep(0.5)
    a.shot('25_live')
    b.wait_for(ENGLISH['listening'])
    b.shot('25_live')

    steps.name = 'tray items'
    wait_tray(a, ENGLISH['microphone'], True)
    wait_tray(b, ENGLISH['listening'], True)

    steps.name = 'tone'
    level, frequency = hear_tone(b, root)
    print('monitor road: b played %.1f dBFS at %.0f Hz' % (level, frequency), flush=True)

    steps.name = 'stop'
    a.click(ENGLISH['stop'])
    b.wait_for(ENGLISH['stopped'])
    b.shot('26_ended')
    a.shot('26_ended')
    wait_tray(a, ENGLISH['microphone'], False)
    wait_tray(b, ENGLISH['listening'], False)

    # A started program dials known peers again only on private LAN addresses, never on the
    # loopback the road pairs over: the Arabic page opens without A on the line.
    steps.name = 'baby monitor in Arabic'
    b.restart_program(LANG='ar_EG.UTF-8', LC_ALL='ar_EG.UTF-8', LANGUAGE='ar')
    b.click('Alice', 'label')
    b.wait_for(road.HINT, 'text')
    open_monitor(b, ARABIC)
    b.shot('27_role_choice_ar')
    b.click(ARABIC['listen'])
    b.wait_for(ARABIC['invitation'], 'text')
    b.shot('28_invitation_entry_ar')


if __name__ == '__main__':
    sys.exit(main())
