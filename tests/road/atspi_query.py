#!/usr/bin/python3
"""Reads the program's accessibility tree on this session's buses.

  atspi_query.py find NAME [ROLE]   prints "x y width height" of the first showing object so named
  atspi_query.py last NAME [ROLE]   the same for the one in a dialog (a dialog's button over its
                                    page's), else the last one
  atspi_query.py count NAME [ROLE]  prints how many showing objects are so named
  atspi_query.py focus NAME [ROLE] [last]
                                    gives that object (or the first focusable object it lies in)
                                    the keyboard focus; "last" takes the last one so named
  atspi_query.py press NAME [ROLE]  runs that object's press action (it may lie outside the window)
  atspi_query.py text NAME [ROLE]  prints the text of the first showing object so named that has one
  atspi_query.py labels             prints the names of the showing objects, one a line
  atspi_query.py dump               prints the tree
  atspi_query.py focused            prints "role<TAB>name" of the deepest showing object that has the
                                    focus
  atspi_query.py controls           prints "role<TAB>name<TAB>enabled|disabled<TAB>description" of
                                    each showing control (button, switch, field, choice, tab, row)
A NAME beginning with "~" matches every name that holds the rest.
Exits 1 when nothing matches."""
import sys

import pyatspi


def showing(node):
    try:
        return node.getState().contains(pyatspi.STATE_SHOWING)
    except Exception:
        return False


def walk(node, depth=0):
    yield node, depth
    try:
        count = node.childCount
    except Exception:
        return
    for i in range(count):
        try:
            child = node.getChildAtIndex(i)
        except Exception:
            continue
        if child is not None:
            yield from walk(child, depth + 1)


def matches(name, role):
    desktop = pyatspi.Registry.getDesktop(0)
    for app_index in range(desktop.childCount):
        for node, _ in walk(desktop.getChildAtIndex(app_index)):
            try:
                named = name[1:] in node.name if name.startswith('~') else node.name == name
                if not named or (role and node.getRoleName() != role) or not showing(node):
                    continue
                extents = node.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
            except Exception:
                continue
            if extents.width > 0 and extents.height > 0:
                yield node, extents


CONTROL_ROLES = ('push button', 'toggle button', 'check box', 'radio button', 'combo box', 'text', 'entry',
                 'password text', 'list item', 'page tab', 'slider', 'spin button', 'menu item')


def showing_nodes():
    desktop = pyatspi.Registry.getDesktop(0)
    for app_index in range(desktop.childCount):
        for node, _ in walk(desktop.getChildAtIndex(app_index)):
            if showing(node):
                yield node


def find(name, role):
    return next(matches(name, role), (None, None))


def in_dialog(node):
    try:
        parent = node.parent
        while parent is not None:
            if parent.getRoleName() in ('dialog', 'alert'):
                return True
            parent = parent.parent
    except Exception:
        pass
    return False


def last_match(name, role):
    """The match in a dialog when one is (a dialog may come before its page in the tree), else the
    last one."""
    found = list(matches(name, role))
    in_dialogs = [match for match in found if in_dialog(match[0])]
    chosen = in_dialogs or found
    return chosen[-1] if chosen else (None, None)


def main():
    command = sys.argv[1]
    if command == 'dump':
        desktop = pyatspi.Registry.getDesktop(0)
        for app_index in range(desktop.childCount):
            for node, depth in walk(desktop.getChildAtIndex(app_index)):
                try:
                    print('  ' * depth + "%s '%s'%s" % (node.getRoleName(), node.name,
                                                       '' if showing(node) else ' (hidden)'))
                except Exception:
                    pass
        return 0
    if command == 'labels':
        desktop = pyatspi.Registry.getDesktop(0)
        for app_index in range(desktop.childCount):
            for node, _ in walk(desktop.getChildAtIndex(app_index)):
                try:
                    if node.name and showing(node):
                        print(node.name.replace('\n', ' '))
                except Exception:
                    pass
        return 0
    if command == 'focused':
        # Every focus scope on the way down holds the focus too: the deepest is the control.
        last = None
        for node in showing_nodes():
            try:
                if node.getState().contains(pyatspi.STATE_FOCUSED):
                    last = '%s\t%s' % (node.getRoleName(), node.name)
            except Exception:
                continue
        if last is None:
            return 1
        print(last)
        return 0
    if command == 'controls':
        for node in showing_nodes():
            try:
                if node.getRoleName() in CONTROL_ROLES:
                    enabled = node.getState().contains(pyatspi.STATE_ENABLED)
                    print('%s\t%s\t%s\t%s' % (node.getRoleName(), node.name.replace('\n', ' '),
                                              'enabled' if enabled else 'disabled', node.description or ''))
            except Exception:
                continue
        return 0
    name = sys.argv[2]
    role = sys.argv[3] if len(sys.argv) > 3 else ''
    if command == 'count':
        print(sum(1 for _ in matches(name, role)))
        return 0
    if command == 'text':
        for node, _ in matches(name, role):
            try:
                text = node.queryText()
                print(text.getText(0, text.characterCount))
                return 0
            except Exception:
                continue
        return 1
    if command == 'last' or (command == 'focus' and sys.argv[4:] == ['last']):
        node, extents = last_match(name, role)
    else:
        node, extents = find(name, role)
    if node is None:
        return 1
    if command == 'focus':
        first = True
        while node is not None:
            try:
                if (first or node.getState().contains(pyatspi.STATE_FOCUSABLE)) and node.queryComponent().grabFocus():
                    return 0
            except Exception:
                pass
            first = False
            node = node.parent
        return 1
    if command == 'press':
        actions = node.queryAction()
        names = [actions.getName(index) for index in range(actions.nActions)]
        for index, action in enumerate(names):
            if action.lower() in ('press', 'click', 'activate'):
                return 0 if actions.doAction(index) else 1
        print('no press action among %s' % names, file=sys.stderr)
        return 1
    print(extents.x, extents.y, extents.width, extents.height)
    return 0


if __name__ == '__main__':
    sys.exit(main())
