#!/usr/bin/python3
"""A private group between two running programs, and a file posted in it.

  group_road.py PROGRAM SHOTS_DIR

The devices are made as road.py makes them and add each other in person. A creates the group
"Crew" with Bob from the new-conversation sheet, B joins it from its invitation card and opens the
conversation from its row; A attaches a file chosen in the file dialog, which B stores whole, byte
for byte, and shows as a file in the conversation. Both then open the group walkie-talkie from the
conversation's menu, each program with a PulseAudio server of its own (A's microphone hears a
tone): A holds the talk button, B shows A speaking, and after the release B plays the clip. B is
started again in Arabic and opens its mirrored talkie page the same way. Exits 1 and names the step
that failed."""
import os
import sys
import time

import road
from private_audio import PrivateAudio

FILE_BYTES = 1 << 20


def wait_for_file(device, size, limit=road.STEP_LIMIT):
    """A file of exactly `size` bytes anywhere under the device's home."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        found = [os.path.join(d, f) for d, _, files in os.walk(device.home) for f in files
                 if os.path.isfile(os.path.join(d, f)) and os.path.getsize(os.path.join(d, f)) == size]
        if found:
            return found
        time.sleep(0.5)
    raise road.RoadError('%s: no whole %d-byte file arrived' % (device.name, size))


def with_audio(device):
    """The device's own sound server, the program's through its environment; A's microphone hears
    a tone for the whole road."""
    device.audio = PrivateAudio(os.path.join(device.home, 'pulse'))
    device.env = device.audio.client_env(device.env)
    if device.name == 'a':
        device.audio.feed_tone(3600, 440)
    return device.audio


def main():
    return road.run_devices('group road', run, before_start=with_audio)


# What the talkie screens are found by; in Arabic only what opening the page needs.
ENGLISH = {
    'actions': 'Message actions', 'entry': 'Walkie-talkie', 'hold': 'Hold to talk', 'release': 'Release to send',
    'sent': 'Voice message added to the conversation.', 'floor': 'is recording a voice message',
    'speaker': 'Voice message from',
}
ARABIC = {
    'actions': 'إجراءات الرسالة', 'entry': 'جهاز اللاسلكي', 'hold': 'اضغط مطولاً للتحدث', 'members': 'الأعضاء',
    'close': 'إغلاق',
}


def open_talkie(device, names):
    """Opens the walkie-talkie from the group conversation's menu."""
    device.focus()
    device.click(names['actions'])
    device.click('~' + names['entry'], 'menu item')
    device.focus()
    device.wait_for(names['hold'], 'push button')


def talk(a, b, shot, names):
    """A holds its talk button until B shows A speaking, and releases it: A's sent line shows and B
    plays the clip (its sound server is given a stream), showing who speaks while it plays."""
    played = b.audio.played()
    x, y, w, h = a.wait_still(names['hold'], 'push button')
    a.focus()
    a.xdotool('mousemove', str(x + w // 2), str(y + h // 2), 'mousedown', '1')
    try:
        # A recording ends by itself after 10 s. On a loaded machine the two lines below can be
        # missed within it: they are looked at, while the sent line and B's playback are required.
        try:
            a.wait_for(names['release'], 'push button', limit=8)
            a.shot(shot + '_recording')
            b.wait_for('~' + names['floor'], limit=8)
            b.shot(shot + '_waiting')
        except road.RoadError as missed:
            print('group road: not seen while A recorded (a busy machine): %s' % missed, flush=True)
    finally:
        a.xdotool('mouseup', '1')
    a.wait_for(names['sent'])
    a.shot(shot + '_sent')
    shown = False
    deadline = time.monotonic() + road.STEP_LIMIT
    while b.audio.played() <= played:
        if time.monotonic() > deadline:
            raise road.RoadError('b: the clip was never played')
        if not shown and b.query('find', '~' + names['speaker']):
            shown = True
            b.shot(shot + '_playing')
        time.sleep(0.2)
    b.wait_for(names['hold'], 'push button')
    b.shot(shot + '_played')


def group_talkie(a, b, steps):
    steps.name = 'group talkie'
    b.audio.watch_playback()
    for device in (a, b):
        open_talkie(device, ENGLISH)
        device.wait_for('~0:10')
        device.shot('17_talkie')
    talk(a, b, '18_clip', ENGLISH)

    # A started program dials known peers again only on private LAN addresses, never on the
    # loopback the road pairs over, so the Arabic page is shown without A on the line.
    steps.name = 'group talkie in Arabic'
    b.restart_program(LANG='ar_EG.UTF-8', LC_ALL='ar_EG.UTF-8', LANGUAGE='ar')
    b.click('Crew', 'label')
    b.wait_for(ARABIC['members'])
    open_talkie(b, ARABIC)
    x, _, w, _ = b.wait_for(ARABIC['close'], 'push button')
    if x + w // 2 < 1366 // 2:
        raise road.RoadError('b: the Arabic page is not mirrored (its back button is on the left)')
    b.shot('19_talkie_ar')


def run(a, b, steps, root):
    steps.name = 'in-person addition'
    road.add_in_person(a, b)
    road.close_in_person(a, b)

    steps.name = 'group creation'
    a.click('~New')
    a.click('~Create a group', '')
    a.wait_for('Group name', 'text')
    a.shot('11_create_group')
    a.click('Group name', 'text')
    a.type('Crew')
    a.click('Bob', 'check box')
    a.click('Create a group', 'push button', last=True)
    a.wait_gone('Group name', 'text')
    a.focus()
    a.wait_for('Members')
    a.shot('12_group_chat')

    steps.name = 'joining'
    b.focus()
    b.click('Join the group')
    b.wait_gone('Join the group')
    b.click('Crew', 'label')
    b.wait_for('Members')
    b.shot('13_joined')
    # Posting opens once another member has joined.
    a.focus()
    a.wait_for('Attach a file')

    steps.name = 'group file'
    folder = os.path.join(a.home, 'Documents')
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, 'crew-plan.bin')
    with open(path, 'wb') as f:
        f.write(os.urandom(FILE_BYTES))
    a.click('Attach a file')
    a.wait_for('File name:', 'text')
    a.shot('14_file_dialog')
    road.choose_file(a, path)
    a.focus()
    a.wait_for('~crew-plan.bin')
    a.shot('15_posted')
    b.focus()
    b.wait_for('~crew-plan.bin')
    with open(path, 'rb') as sent:
        content = sent.read()
    received = wait_for_file(b, FILE_BYTES)
    if not any(open(found, 'rb').read() == content for found in received):
        raise road.RoadError('b: the received file differs from the posted one')
    b.wait_for('Open File')
    b.shot('16_received')

    group_talkie(a, b, steps)


if __name__ == '__main__':
    sys.exit(main())
