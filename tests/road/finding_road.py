#!/usr/bin/python3
"""The finding pages between two running programs on hosts with a finding engine.

  finding_road.py PROGRAM SHOTS_DIR

PROGRAM is wendl_finding_host: the program on a host whose in-memory engine answers the finding
channel. The devices are made as road.py makes them and add each other in person; each gets a
notification server (dunst), since the finding pages prepare notifications first. A opens
Settings, "Who can find me", and lets B find it. B opens A's conversation, its menu's "Find
Alice" and the search page: "Play sound" turns into "Stop sound" and back, "Search active users"
waits for a signal (no Bluetooth between the programs). A opens the emergency page, "I am lost",
ticks B and sends the alert: the countdown, then the alert with the lost message in B's
conversation; A ends it with "I no longer need
help". A switches to the dark appearance and shows the three pages again; B started again in
Arabic reaches its mirrored pages the same way, lets A find it and goes through lost mode for A
(the search page last: the conversation page it is opened from covers the home). With A's program stopped, B's ring stays "Pending" and its search
ends with "No response. Try again.", in English and in Arabic; before that, B started in Arabic while A
runs waits for a signal on its search. Controls are found by their accessible names.
Exits 1 and names the step that failed."""
import os
import sys

import road
from settings_road import activate
from sos_road import DUNSTRC, Notifications

ENGLISH = {
    'menu': '~More options for', 'find': 'Find Alice', 'settings': 'Settings', 'section': 'Contacts and safety',
    'access': 'Who can find me', 'emergency': 'Emergency', 'lost': 'I am lost', 'send': 'Send alert',
    'ring': 'Play sound', 'stop ring': 'Stop sound', 'search': 'Search active users',
    'waiting': 'Waiting for a signal\u2026', 'close': 'Close', 'can find': 'Can find me', 'chats': 'Chats',
    'countdown': '~Sending in', 'stop': 'Stop', 'safe': 'I no longer need help', 'confirm': 'Confirm',
    'stopped': 'Searching has stopped. The alert remains in your chats.',
    'pending': 'Pending', 'no response': 'No response. Try again.',
}
ARABIC = {
    'menu': '~\u062e\u064a\u0627\u0631\u0627\u062a \u0625\u0636\u0627\u0641\u064a\u0629 \u0644\u0640', 'find': '\u0627\u0644\u0639\u062b\u0648\u0631 \u0639\u0644\u0649 Alice',
    'settings': '\u0627\u0644\u0625\u0639\u062f\u0627\u062f\u0627\u062a',
    'section': '\u062c\u0647\u0627\u062a \u0627\u0644\u0627\u062a\u0635\u0627\u0644 \u0648\u0627\u0644\u0633\u0644\u0627\u0645\u0629',
    'access': '\u0645\u0646 \u064a\u0645\u0643\u0646\u0647 \u0627\u0644\u0639\u062b\u0648\u0631 \u0639\u0644\u064a',
    'emergency': '\u0627\u0644\u0637\u0648\u0627\u0631\u0626', 'lost': '\u0623\u0646\u0627 \u062a\u0627\u0626\u0647',
    'ring': '\u062a\u0634\u063a\u064a\u0644 \u0635\u0648\u062a', 'close': '\u0625\u063a\u0644\u0627\u0642',
    'chats': '\u0627\u0644\u0645\u062d\u0627\u062f\u062b\u0627\u062a',
    'search': '\u0627\u0644\u0628\u062d\u062b \u0639\u0646 \u0627\u0644\u0645\u0633\u062a\u062e\u062f\u0645\u064a\u0646 '
              '\u0627\u0644\u0646\u0634\u0637\u064a\u0646',
    'no response': '\u0644\u0627 \u0627\u0633\u062a\u062c\u0627\u0628\u0629. \u062d\u0627\u0648\u0644 \u0645\u0631\u0629 '
                   '\u0623\u062e\u0631\u0649.',
    'can find': '\u064a\u0645\u0643\u0646\u0647 \u0627\u0644\u0639\u062b\u0648\u0631 \u0639\u0644\u064a\u0651',
    'send': '\u0625\u0631\u0633\u0627\u0644 \u0627\u0644\u062a\u0646\u0628\u064a\u0647',
    'countdown': '~\u0627\u0644\u0625\u0631\u0633\u0627\u0644 \u062e\u0644\u0627\u0644',
    'safe': '\u0644\u0645 \u0623\u0639\u062f \u0628\u062d\u0627\u062c\u0629 \u0625\u0644\u0649 \u0645\u0633\u0627\u0639\u062f\u0629',
    'confirm': '\u062a\u0623\u0643\u064a\u062f',
    'pending': '\u0642\u064a\u062f \u0627\u0644\u0627\u0646\u062a\u0638\u0627\u0631',
    'stop ring': '\u0625\u064a\u0642\u0627\u0641 \u0627\u0644\u0635\u0648\u062a',
    'waiting': '\u0628\u0627\u0646\u062a\u0638\u0627\u0631 \u0625\u0634\u0627\u0631\u0629\u2026',
    'stop': '\u0625\u064a\u0642\u0627\u0641', 'online': '\u0645\u062a\u0635\u0644',
    'stopped': '\u062a\u0648\u0642\u0641 \u0627\u0644\u0628\u062d\u062b. \u064a\u0628\u0642\u0649 \u0627\u0644\u062a\u0646\u0628\u064a\u0647 '
               '\u0641\u064a \u0645\u062d\u0627\u062f\u062b\u0627\u062a\u0643.',
}


def close_page(device, names, shown):
    """Goes back from a finding page with its back button, to the page that shows `shown`. The
    page under it has slid in once `shown` holds still: during the slide a press on the rail shows
    its tooltip and is lost."""
    device.click(names['close'], last=True)
    device.wait_still(shown[0], shown[1])


def open_access(device, names):
    device.click(names['settings'], 'list item')
    # The settings tab stays loaded, and its sections stay as they were left: the section is
    # expanded the first time only (a second tap would fold it again).
    opened = getattr(device, 'opened_sections', set())
    if names['section'] not in opened:
        activate(device, names['section'], 'label')
        device.opened_sections = opened | {names['section']}
    activate(device, names['access'], 'list item')
    device.wait_for(names['access'], 'page tab')


def open_search(device, names):
    device.focus()
    device.click(names['menu'])
    device.click(names['find'], 'menu item')
    device.focus()
    device.wait_for(names['ring'], 'push button')


def open_lost(device, names):
    device.click(names['emergency'], 'list item')
    activate(device, names['lost'], 'list item')
    device.wait_for(names['lost'], 'page tab')


def unanswered(device, names, step, ring=True):
    """On the search page of a contact whose program is not running: the ring stays in the outbox
    ("Pending" with "Stop sound"), and a search's question expires unanswered. The ring stays in
    the outbox after the page: a later page does not ring again."""
    if ring:
        device.click(names['ring'])
        device.wait_for(names['pending'])
        device.wait_for(names['stop ring'], 'push button')
        device.shot('%s_pending' % step)
    device.click(names['search'])
    device.wait_for(names['no response'])
    device.shot('%s_no_response' % step)


def main():
    return road.run_devices('finding road', run)


def run(a, b, steps, root):
    servers = []
    try:
        find(a, b, steps, root, servers)
    finally:
        for server in servers:
            server.stop()


def find(a, b, steps, root, servers):
    steps.name = 'in-person addition'
    road.add_in_person(a, b)
    road.close_in_person(a, b)
    # Letting a contact find one, searching and the lost alert prepare notifications first: each
    # device gets a notification server once its conversation's menu has been used.
    config = os.path.join(root, 'dunstrc')
    with open(config, 'w') as f:
        f.write(DUNSTRC)
    servers.append(Notifications(a, config))

    steps.name = 'who can find me'
    open_access(a, ENGLISH)
    a.shot('10_access')
    a.click('Bob', 'check box')
    a.wait_for(ENGLISH['can find'])
    a.shot('11_access_allowed')
    close_page(a, ENGLISH, (ENGLISH['access'], 'list item'))
    a.shot('12_access_entry')

    steps.name = 'search page'
    b.click(ENGLISH['chats'], 'list item')
    b.click('Alice', 'label')
    b.wait_for(road.HINT, 'text')
    b.focus()
    b.click(ENGLISH['menu'])
    b.wait_for(ENGLISH['find'], 'menu item')
    b.shot('20_contact_entry')
    b.key('Escape')
    open_search(b, ENGLISH)
    servers.append(Notifications(b, config))
    b.shot('21_search')
    # The grant reaches B's cache: the ring goes without a question, delivered to A's engine.
    b.click(ENGLISH['ring'])
    b.wait_for(ENGLISH['stop ring'], 'push button')
    b.shot('22_ring')
    b.click(ENGLISH['stop ring'])
    b.wait_for(ENGLISH['ring'], 'push button')
    b.click(ENGLISH['search'])
    b.wait_for(ENGLISH['waiting'])
    b.shot('23_waiting')
    b.click(ENGLISH['stop'])
    b.wait_for(ENGLISH['search'], 'push button')
    close_page(b, ENGLISH, (road.HINT, 'text'))

    steps.name = 'lost page'
    open_lost(a, ENGLISH)
    a.shot('30_lost_choice')
    a.click('Bob', 'check box')
    a.click(ENGLISH['send'])
    a.wait_for(ENGLISH['countdown'])
    a.shot('31_lost_countdown')
    a.wait_for(ENGLISH['safe'], 'push button')
    a.shot('32_lost_active')
    # B is on A's conversation, which holds the alert with the lost message.
    b.wait_for("~I don't know where I am")
    b.shot('33_sos_received')
    a.click(ENGLISH['safe'])
    a.click(ENGLISH['confirm'])
    a.wait_gone(ENGLISH['confirm'])
    a.wait_for(ENGLISH['stopped'])
    a.shot('34_lost_stopped')
    close_page(a, ENGLISH, (ENGLISH['lost'], 'list item'))
    a.shot('35_lost_entry')

    steps.name = 'dark appearance'
    a.click(ENGLISH['settings'], 'list item')
    activate(a, 'Appearance', 'list item')
    a.click('Dark', 'radio button')
    a.key('Escape')
    a.wait_gone('Dark', 'radio button')
    open_access(a, ENGLISH)
    a.shot('40_access_dark')
    close_page(a, ENGLISH, (ENGLISH['access'], 'list item'))
    open_lost(a, ENGLISH)
    a.shot('41_lost_dark')
    close_page(a, ENGLISH, (ENGLISH['lost'], 'list item'))
    a.click(ENGLISH['chats'], 'list item')
    a.click('Bob', 'label')
    a.wait_for(road.HINT, 'text')
    open_search(a, dict(ENGLISH, find='Find Bob'))
    a.shot('42_search_dark')
    close_page(a, ENGLISH, (road.HINT, 'text'))

    # B in Arabic while A is on the line: B's restarted program reaches A where it reached it
    # before, and its search is acknowledged and waits for a signal.
    steps.name = 'search waiting in Arabic'
    b.restart_program(LANG='ar_EG.UTF-8', LC_ALL='ar_EG.UTF-8', LANGUAGE='ar')
    b.click(ARABIC['chats'], 'list item')
    b.click('Alice', 'label')
    b.wait_for(road.HINT_ARABIC, 'text')
    b.wait_for(ARABIC['online'], 'label')
    open_search(b, ARABIC)
    b.click(ARABIC['search'])
    b.wait_for(ARABIC['waiting'])
    b.shot('61_waiting_ar')
    b.click(ARABIC['stop'])
    b.wait_for(ARABIC['search'], 'push button')
    close_page(b, ARABIC, (road.HINT_ARABIC, 'text'))
    b.restart_program(LANG='en_US.UTF-8', LC_ALL='en_US.UTF-8', LANGUAGE='en_US')
    b.click(ENGLISH['chats'], 'list item')
    b.click('Alice', 'label')
    b.wait_for(road.HINT, 'text')

    steps.name = 'unanswered ring and search'
    a.stop_program()
    open_search(b, ENGLISH)
    unanswered(b, ENGLISH, '24')
    close_page(b, ENGLISH, (road.HINT, 'text'))

    # A's program stays stopped: the Arabic pages open without A on the line.
    steps.name = 'pages in Arabic'
    b.restart_program(LANG='ar_EG.UTF-8', LC_ALL='ar_EG.UTF-8', LANGUAGE='ar')
    b.opened_sections = set()
    # The pages reached from the home first: the conversation page, opened last, covers the home.
    open_access(b, ARABIC)
    b.shot('51_access_ar')
    close_page(b, ARABIC, (ARABIC['access'], 'list item'))
    open_lost(b, ARABIC)
    b.shot('52_lost_ar')
    close_page(b, ARABIC, (ARABIC['lost'], 'list item'))
    # B lets A find it, and goes through lost mode for A in Arabic: the alert waits for A.
    open_access(b, ARABIC)
    b.click('Alice', 'check box')
    b.wait_for(ARABIC['can find'])
    b.shot('54_access_allowed_ar')
    close_page(b, ARABIC, (ARABIC['access'], 'list item'))
    b.shot('55_access_entry_ar')
    open_lost(b, ARABIC)
    b.shot('56_lost_choice_ar')
    b.click('Alice', 'check box')
    b.click(ARABIC['send'])
    b.wait_for(ARABIC['countdown'])
    b.shot('57_lost_countdown_ar')
    b.wait_for(ARABIC['safe'], 'push button')
    b.shot('58_lost_active_ar')
    b.click(ARABIC['safe'])
    b.click(ARABIC['confirm'])
    b.wait_gone(ARABIC['confirm'])
    b.wait_for(ARABIC['stopped'])
    b.shot('59_lost_stopped_ar')
    close_page(b, ARABIC, (ARABIC['lost'], 'list item'))
    b.shot('60_lost_entry_ar')
    b.click(ARABIC['chats'], 'list item')
    b.click('Alice', 'label')
    b.wait_for(road.HINT_ARABIC, 'text')
    open_search(b, ARABIC)
    b.shot('50_search_ar')
    x, _, w, _ = b.wait_for(ARABIC['close'], 'push button')
    if x + w // 2 < 1366 // 2:
        raise road.RoadError('b: the Arabic search page is not mirrored (its back button is on the left)')
    unanswered(b, ARABIC, '53')
    close_page(b, ARABIC, (road.HINT_ARABIC, 'text'))

if __name__ == '__main__':
    sys.exit(main())
