#!/usr/bin/python3
"""The baby monitor between two running programs, heard on the listener's own sound server.

  monitor_road.py PROGRAM SHOTS_DIR

The devices are made as road.py makes them, each with the road desktop (a status-notifier watcher
and an unlocked screen saver), a notification server (dunst: a session stays visible) and a
PulseAudio server of its own; A's microphone hears a 440 Hz
tone for the whole road. They add each other in person and both open the baby monitor from the
conversation's menu: A chooses "Monitor here", B "Listen here" and pastes the invitation text read
from A's page. A starts after the warning. Both tray items show (A "Microphone active", B
"Listening active") and B's server plays A's tone. B then records the received sound for about 3 s
after the consent notice, while A's page and tray item show that it is recorded; the recording is an
AAC file of the tone. A stops: B shows "Monitoring stopped" and both tray items go. B lists the
recording and plays it, then, started again in Arabic, does so on its mirrored pages; clearing its
conversation with A removes the recording's directory and its catalogue row, and the list is empty.
Exits 1 and names the step that failed."""
import json
import math
import os
import sqlite3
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
RECORD_SECONDS = 3
PRESS_AGAIN = 10

ENGLISH = {
    'menu': '~More options for', 'entry': 'Baby monitor', 'monitor': 'Monitor here', 'listen': 'Listen here',
    'invitation': 'Invitation', 'start': 'Start monitoring', 'continue': 'Continue', 'confirm': 'Confirm',
    'microphone': 'Microphone active', 'listening': 'Listening active', 'stop': 'Stop',
    'stopped': 'Monitoring stopped', 'record': 'Record sound', 'recording': 'Recording in progress',
    'stop recording': 'Stop recording', 'keep': 'Keep', 'recordings': 'Recordings', 'play': 'Play',
    'replay': 'Replay', 'position': 'Playback position', 'close': 'Close', 'none': 'No recordings yet',
    'draft': road.HINT,
}
ARABIC = {
    'menu': '~خيارات إضافية لـ', 'entry': 'مراقبة الطفل', 'monitor': 'المراقبة هنا', 'listen': 'الاستماع هنا',
    'invitation': 'دعوة', 'recordings': 'التسجيلات', 'play': 'تشغيل', 'replay': 'إعادة التشغيل',
    'position': 'موضع التشغيل', 'close': 'إغلاق', 'none': 'لا توجد تسجيلات بعد',
    'clear': 'مسح سجل الرسائل', 'clear confirm': 'مسح', 'draft': road.HINT_ARABIC,
}
NOTICE = '~Record only with the agreement of the people concerned'
# The running recording's elapsed time once it is 3 s or more.
ELAPSED = r'0:0[3-9]|0:[1-5]\d|[1-9]\d*:\d\d'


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


def recording_dirs(device):
    """The recording directories under the device's WendloperRecordings folder (one per account)."""
    found = []
    for folder, _, _ in os.walk(device.home):
        if os.path.basename(folder) == 'WendloperRecordings':
            for account in sorted(os.listdir(folder)):
                inner = os.path.join(folder, account)
                if os.path.isdir(inner):
                    found += [os.path.join(inner, entry) for entry in sorted(os.listdir(inner))
                              if os.path.isdir(os.path.join(inner, entry))]
    return found


def catalogue_rows(device, recording):
    """How many rows of the device's databases hold the recording's catalogue entry; read while
    the program is stopped, since a running program holds its database exclusively."""
    rows = 0
    for folder, _, files in os.walk(device.home):
        for name in files:
            path = os.path.join(folder, name)
            try:
                with open(path, 'rb') as f:
                    if f.read(16) != b'SQLite format 3\x00':
                        continue
            except OSError:
                continue
            connection = sqlite3.connect(path, timeout=60)
            try:
                tables = connection.execute("SELECT name FROM sqlite_master WHERE name = 'feature_records'").fetchall()
                if tables:
                    rows += connection.execute(
                        "SELECT COUNT(*) FROM feature_records WHERE namespace LIKE 'monitor_recordings_v1:%' "
                        "AND id = ?", (recording,)).fetchone()[0]
            finally:
                connection.close()
    return rows


def probe_recording(path, root):
    """The recording's streams read by ffprobe: one AAC sound stream of about the recorded length,
    holding A's tone."""
    result = subprocess.run(['ffprobe', '-v', 'error', '-show_entries',
                             'stream=codec_type,codec_name:format=duration', '-of', 'json', path],
                            capture_output=True, text=True, timeout=road.STEP_LIMIT)
    facts = json.loads(result.stdout or '{}')
    streams = [(s.get('codec_type'), s.get('codec_name')) for s in facts.get('streams', [])]
    if streams != [('audio', 'aac')]:
        raise road.RoadError('b: ffprobe reads %s in %s: %s' % (streams, path, result.stderr))
    duration = float(facts.get('format', {}).get('duration', 0))
    if duration < RECORD_SECONDS - 1:
        raise road.RoadError('b: the recording lasts %.2f s' % duration)
    wav = os.path.join(root, 'recorded.wav')
    subprocess.run(['ffmpeg', '-v', 'error', '-y', '-i', path, '-ac', '1', '-ar', '44100', wav], check=True,
                   capture_output=True, timeout=road.STEP_LIMIT)
    level, frequency = tone_of(wav)
    if level < LEVEL_FLOOR or abs(frequency - TONE_HERTZ) > TONE_HERTZ * 0.1:
        raise road.RoadError('b: the recording holds %.1f dBFS at %.0f Hz, not the tone' % (level, frequency))
    return duration, level, frequency


def record(a, b, steps, root):
    """B records A's sound for about RECORD_SECONDS after the consent notice, while A shows that it is
    recorded; B stops, and the recording's file is an AAC file of A's tone. Answers its directory."""
    steps.name = 'recording consent'
    b.click(ENGLISH['record'])
    b.wait_for(ENGLISH['record'], 'dialog')
    b.wait_for(NOTICE)
    b.shot('29_record_notice')
    b.click(ENGLISH['record'], last=True)
    b.wait_gone(NOTICE)

    steps.name = 'recording'
    b.wait_for(ENGLISH['recording'])
    a.wait_for(ENGLISH['recording'])
    wait_tray(a, ENGLISH['recording'], True)
    # Counted by B's own elapsed time, not on the wall clock.
    b.wait_for_label(ELAPSED)
    b.shot('30_recording')
    a.shot('30_recorded')

    steps.name = 'recording stop'
    b.click(ENGLISH['stop recording'])
    b.wait_for(ENGLISH['keep'], 'push button')
    b.shot('31_recording_done')
    a.wait_gone(ENGLISH['recording'])
    wait_tray(a, ENGLISH['recording'], False)

    steps.name = 'recording file'
    dirs = recording_dirs(b)
    if len(dirs) != 1 or os.listdir(dirs[0]).count('audio.m4a') != 1:
        raise road.RoadError('b: recording directories %s' % [(d, os.listdir(d)) for d in dirs])
    duration, level, frequency = probe_recording(os.path.join(dirs[0], 'audio.m4a'), root)
    print('monitor road: b recorded %.2f s, %.1f dBFS at %.0f Hz' % (duration, level, frequency), flush=True)
    return dirs[0]


def play_to_end(b, names):
    """Presses the preview's play control until playback has completed. The control takes a press
    only once the recording is open, which the tree does not show: a "Play" that stays for
    PRESS_AGAIN seconds is pressed again."""
    deadline = time.monotonic() + road.STEP_LIMIT
    pressed = None
    while not b.query('find', names['replay'], 'push button'):
        if time.monotonic() > deadline:
            raise road.RoadError('b: the preview never played to its end')
        if b.query('find', names['play'], 'push button') and (
                pressed is None or time.monotonic() - pressed > PRESS_AGAIN):
            b.click(names['play'])
            pressed = time.monotonic()
        time.sleep(0.5)


def browse_recordings(b, names, suffix, page):
    """From the monitor page, B opens the recordings, plays the one recording to its end and comes
    back to the page, which shows `page`."""
    b.click(names['recordings'])
    b.wait_gone(page)
    b.wait_for(names['play'], 'push button')
    if b.count(names['play'], 'push button') != 1:
        raise road.RoadError('b: the recordings do not hold one recording')
    b.shot('32_recordings' + suffix)
    b.click(names['play'])
    b.wait_for(names['position'], 'slider')
    play_to_end(b, names)
    # The pointer off the play control, whose tooltip would cover the card.
    b.xdotool('mousemove', '640', '700')
    try:
        b.wait_gone(names['replay'], 'tool tip', limit=30)
    except road.RoadError:
        pass  # only the picture is the poorer for it
    b.shot('33_preview' + suffix)
    b.click(names['close'])
    b.wait_gone(names['position'], 'slider')
    b.wait_for(names['play'], 'push button')
    b.click(names['close'])
    b.wait_for(page)


def clear_conversation(b, names, directory, suffix):
    """B clears its conversation with A from the chat menu: the recording's directory goes and the
    recordings are empty."""
    b.click(names['close'])
    b.wait_for(names['draft'], 'text')
    b.focus()
    b.click(names['menu'])
    b.click(names['clear'], 'menu item')
    b.click(names['clear confirm'], last=True)
    b.wait_gone(names['clear confirm'], 'push button')
    deadline = time.monotonic() + road.STEP_LIMIT
    while os.path.exists(directory):
        if time.monotonic() > deadline:
            raise road.RoadError('b: clearing the conversation left %s' % os.listdir(directory))
        time.sleep(0.5)
    open_monitor(b, names)
    b.click(names['recordings'])
    b.wait_for(names['none'])
    b.shot('34_no_recordings' + suffix)
    b.click(names['close'])
    b.wait_for(names['listen'], 'push button')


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

    directory = record(a, b, steps, root)

    steps.name = 'stop'
    a.click(ENGLISH['stop'])
    b.wait_for(ENGLISH['stopped'])
    b.shot('26_ended')
    a.shot('26_ended')
    wait_tray(a, ENGLISH['microphone'], False)
    wait_tray(b, ENGLISH['listening'], False)

    steps.name = 'recordings'
    browse_recordings(b, ENGLISH, '', ENGLISH['stopped'])

    # A started program dials known peers again only on private LAN addresses, never on the
    # loopback the road pairs over: the Arabic page opens without A on the line.
    steps.name = 'baby monitor in Arabic'
    b.stop_program()
    if catalogue_rows(b, os.path.basename(directory)) != 1:
        raise road.RoadError('b: the recording has no catalogue row')
    b.start_program(LANG='ar_EG.UTF-8', LC_ALL='ar_EG.UTF-8', LANGUAGE='ar')
    b.click('Alice', 'label')
    b.wait_for(ARABIC['draft'], 'text')
    open_monitor(b, ARABIC)
    b.shot('27_role_choice_ar')
    steps.name = 'recordings in Arabic'
    browse_recordings(b, ARABIC, '_ar', ARABIC['listen'])
    steps.name = 'clearing the conversation'
    clear_conversation(b, ARABIC, directory, '_ar')
    steps.name = 'invitation entry in Arabic'
    b.click(ARABIC['listen'])
    b.wait_for(ARABIC['invitation'], 'text')
    b.shot('28_invitation_entry_ar')
    steps.name = 'catalogue after clearing'
    b.stop_program()
    if catalogue_rows(b, os.path.basename(directory)) != 0:
        raise road.RoadError('b: clearing the conversation left the catalogue row')


if __name__ == '__main__':
    sys.exit(main())
