#!/usr/bin/env python3
"""Checks the feature folders inside the application's layers.

  feature_folder_order.py WENDLOPER_DIR

Inside service/, transport/ and app/ every source sits in a feature folder, the folders are those
listed below, and a source never includes a header of a folder listed after its own. Inside view/ the
widgets come first, then the root pages, then onboarding, then the other page folders: a widget
includes no page, and no view/ source includes the transport's facade (transport/hub/), which the
pages reach through their own ports. Exits 1 and names each breach otherwise."""
import os
import re
import sys

# Low to high; a folder may include the folders before it and itself.
ORDER = {
    'service': ['core', 'storage', 'attachments', 'shell', 'account', 'transfers', 'messaging',
                'relay', 'social', 'moments', 'safety', 'contacts', 'notifications', 'groups', 'talkie', 'area',
                'sharing', 'diagnostics', 'monitor', 'finding', 'bitchat'],
    'transport': ['wire', 'ble', 'features', 'ports', 'noise', 'bitchat', 'contacts', 'sociable', 'local', 'pairing', 'peers', 'lanes', 'hosting', 'finding', 'routes', 'files', 'groups', 'moments', 'social', 'area', 'stack', 'safety', 'monitor',
                  'hub'],
    # The runner's seam, the shell, the notification owners, and the graph that composes them all.
    'app': ['host', 'shell', 'notifications', 'graph'],
}

# Sources let stay at the top of a layer, by layer: none. Nothing is added here.
PENDING = {}

# view/ folders low to high; every page folder not named here sits above onboarding.
VIEW_ORDER = ['widgets', 'pages/root', 'pages/onboarding']
VIEW_PAGES = len(VIEW_ORDER)
FACADE = 'transport/hub/'

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
SOURCE = ('.h', '.cpp')


def breaches(root, pending=PENDING):
    found = []
    for layer, order in ORDER.items():
        top = os.path.join(root, layer)
        if not os.path.isdir(top):
            continue
        for name in sorted(os.listdir(top)):
            path = os.path.join(top, name)
            if os.path.isfile(path) and name.endswith(SOURCE):
                if os.path.splitext(name)[0] in pending.get(layer, ()):
                    continue
                found.append('%s/%s: a source outside the feature folders' % (layer, name))
            elif os.path.isdir(path) and name not in order:
                found.append('%s/%s: a feature folder the order does not list' % (layer, name))
        for folder in order:
            base = os.path.join(top, folder)
            for dirpath, _, names in os.walk(base):
                for name in sorted(n for n in names if n.endswith(SOURCE)):
                    path = os.path.join(dirpath, name)
                    with open(path, encoding='utf-8') as f:
                        text = f.read()
                    for header in INCLUDE.findall(text):
                        parts = header.split('/')
                        if len(parts) < 3 or parts[0] != layer or parts[1] not in order:
                            continue
                        if order.index(parts[1]) > order.index(folder):
                            found.append('%s: includes %s, a higher feature folder'
                                         % (os.path.relpath(path, root), header))
    return found + view_breaches(root)


def view_folder(relative):
    """The view/ folder of a path under view/ ('widgets', 'pages/chat'), none at a top."""
    parts = relative.split('/')
    if parts[0] == 'widgets' and len(parts) >= 2:
        return 'widgets'
    if parts[0] == 'pages' and len(parts) >= 3:
        return 'pages/' + parts[1]
    return None


def view_level(folder):
    return VIEW_ORDER.index(folder) if folder in VIEW_ORDER else VIEW_PAGES


def view_breaches(root):
    found = []
    top = os.path.join(root, 'view')
    if not os.path.isdir(top):
        return found
    for dirpath, _, names in os.walk(top):
        for name in sorted(n for n in names if n.endswith(SOURCE)):
            path = os.path.join(dirpath, name)
            shown = os.path.relpath(path, root).replace(os.sep, '/')
            folder = view_folder(os.path.relpath(path, top).replace(os.sep, '/'))
            if folder is None:
                found.append('%s: a source outside the view folders' % shown)
                continue
            with open(path, encoding='utf-8') as f:
                text = f.read()
            for header in INCLUDE.findall(text):
                if header.startswith(FACADE):
                    found.append('%s: includes %s, the transport\'s facade' % (shown, header))
                    continue
                if not header.startswith('view/'):
                    continue
                target = view_folder(header[len('view/'):])
                if target is not None and view_level(target) > view_level(folder):
                    found.append('%s: includes %s, a higher view folder' % (shown, header))
    return sorted(found)


def folder_includes(root, layer):
    """Which feature folders of the layer each of its folders includes, itself left out."""
    order = ORDER[layer]
    top = os.path.join(root, layer)
    graph = {}
    for folder in order:
        for dirpath, _, names in os.walk(os.path.join(top, folder)):
            for name in (n for n in names if n.endswith(SOURCE)):
                with open(os.path.join(dirpath, name), encoding='utf-8') as f:
                    text = f.read()
                for header in INCLUDE.findall(text):
                    parts = header.split('/')
                    if len(parts) >= 3 and parts[0] == layer and parts[1] in order and parts[1] != folder:
                        graph.setdefault(folder, set()).add(parts[1])
    return graph


def two_way_pairs(root):
    """Pairs of feature folders that include each other."""
    found = []
    for layer in ORDER:
        graph = folder_includes(root, layer)
        for first in sorted(graph):
            for second in sorted(graph[first]):
                if first < second and first in graph.get(second, set()):
                    found.append('%s/%s and %s/%s include each other' % (layer, first, layer, second))
    return found


def main(argv):
    if len(argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    found = breaches(argv[1]) + two_way_pairs(argv[1])
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
