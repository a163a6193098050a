"""The feature folder check over small trees of its own."""
import os
import shutil
import tempfile
import unittest

import feature_folder_order as check


class FeatureFolderOrder(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix='folder-order-')

    def tearDown(self):
        shutil.rmtree(self.root)

    def write(self, path, text=''):
        path = os.path.join(self.root, path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'w', encoding='utf-8') as f:
            f.write(text)

    def test_cases(self):
        cases = [
            ('lower from higher', {'service/messaging/a.cpp': '#include "service/core/b.h"\n'}, []),
            ('own folder', {'service/core/a.cpp': '#include "service/core/b.h"\n'}, []),
            ('other layers', {'service/core/a.cpp': '#include "platform/x.h"\n#include "core/errors.h"\n'}, []),
            ('higher from lower', {'service/storage/a.cpp': '#include "service/messaging/b.h"\n'},
             ['service/storage/a.cpp: includes service/messaging/b.h, a higher feature folder']),
            ('leaf from core', {'service/core/sub/a.h': '  #  include "service/contacts/b.h"\n'},
             ['service/core/sub/a.h: includes service/contacts/b.h, a higher feature folder']),
            ('transport hub from ports', {'transport/ports/a.h': '#include "transport/hub/b.h"\n'},
             ['transport/ports/a.h: includes transport/hub/b.h, a higher feature folder']),
            ('transport peers from hub', {'transport/peers/a.h': '#include "transport/hub/b.h"\n'},
             ['transport/peers/a.h: includes transport/hub/b.h, a higher feature folder']),
            ('transport pairing from local sessions', {'transport/pairing/a.h': '#include "transport/local/b.h"\n'},
             []),
            ('transport peers from pairing', {'transport/pairing/a.h': '#include "transport/peers/b.h"\n'},
             ['transport/pairing/a.h: includes transport/peers/b.h, a higher feature folder']),
            ('transport contacts from pairing', {'transport/contacts/a.h': '#include "transport/pairing/b.h"\n'},
             ['transport/contacts/a.h: includes transport/pairing/b.h, a higher feature folder']),
            ('a file at the top', {'transport/a.cpp': ''}, ['transport/a.cpp: a source outside the feature folders']),
            ('a file at the top of app', {'app/a.h': ''}, ['app/a.h: a source outside the feature folders']),
            ('app graph from shell and notifications',
             {'app/graph/a.cpp': '#include "app/shell/b.h"\n#include "app/notifications/c.h"\n'}, []),
            ('app shell from the graph', {'app/shell/a.cpp': '#include "app/graph/b.h"\n'},
             ['app/shell/a.cpp: includes app/graph/b.h, a higher feature folder']),
            ('app notifications from the graph', {'app/notifications/a.h': '#include "app/graph/b.h"\n'},
             ['app/notifications/a.h: includes app/graph/b.h, a higher feature folder']),
            ('app host from the shell', {'app/host/a.h': '#include "app/shell/b.h"\n'},
             ['app/host/a.h: includes app/shell/b.h, a higher feature folder']),
            ('an unlisted app folder', {'app/moments/a.cpp': ''},
             ['app/moments: a feature folder the order does not list']),
            ('an unlisted folder', {'service/misc/a.cpp': ''},
             ['service/misc: a feature folder the order does not list']),
            ('a page from a page', {'view/pages/area/a.cpp': '#include "view/pages/chat/b.h"\n'}, []),
            ('a page from widgets, root and onboarding',
             {'view/pages/settings/a.cpp': '#include "view/widgets/b.h"\n#include "view/pages/root/c.h"\n'
                                           '#include "view/pages/onboarding/d.h"\n'}, []),
            ('a page from a widget', {'view/widgets/common/a.h': '#include "view/pages/area/b.h"\n'},
             ['view/widgets/common/a.h: includes view/pages/area/b.h, a higher view folder']),
            ('root from a widget', {'view/widgets/a.cpp': '#include "view/pages/root/b.h"\n'},
             ['view/widgets/a.cpp: includes view/pages/root/b.h, a higher view folder']),
            ('onboarding from root', {'view/pages/root/a.cpp': '#include "view/pages/onboarding/b.h"\n'},
             ['view/pages/root/a.cpp: includes view/pages/onboarding/b.h, a higher view folder']),
            ('a page from onboarding', {'view/pages/onboarding/a.cpp': '#include "view/pages/home/b.h"\n'},
             ['view/pages/onboarding/a.cpp: includes view/pages/home/b.h, a higher view folder']),
            ('the transport facade from a page',
             {'view/pages/chat/a.cpp': '#include "transport/hub/transport_service.h"\n'
                                       '#include "transport/ports/transport_ports.h"\n'},
             ["view/pages/chat/a.cpp: includes transport/hub/transport_service.h, the transport's facade"]),
            ('the transport facade from a widget', {'view/widgets/a.h': '#include "transport/hub/x.h"\n'},
             ["view/widgets/a.h: includes transport/hub/x.h, the transport's facade"]),
            ('a file at the top of view', {'view/pages/a.cpp': '', 'view/b.h': ''},
             ['view/b.h: a source outside the view folders', 'view/pages/a.cpp: a source outside the view folders']),
        ]
        for name, tree, expected in cases:
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                for path, text in tree.items():
                    self.write(path, text)
                self.assertEqual(check.breaches(self.root, {}), expected)
                self.assertEqual(check.main(['check', self.root]), 1 if expected else 0)

    def test_pending_sources_at_the_top(self):
        self.write('app/moments.cpp', '')
        self.write('app/moments.h', '')
        self.write('app/other.cpp', '')
        self.assertEqual(check.breaches(self.root, {'app': ['moments']}),
                         ['app/other.cpp: a source outside the feature folders'])
        self.assertEqual(check.breaches(self.root, {})[:2], ['app/moments.cpp: a source outside the feature folders',
                                                          'app/moments.h: a source outside the feature folders'])

    def test_folders_that_include_each_other(self):
        self.write('transport/peers/a.cpp', '#include "transport/hub/b.h"\n')
        self.write('transport/hub/b.cpp', '#include "transport/peers/a.h"\n#include "transport/ports/c.h"\n')
        self.write('transport/ports/c.h', '')
        self.assertEqual(check.two_way_pairs(self.root), ['transport/hub and transport/peers include each other'])
        self.assertEqual(check.main(['check', self.root]), 1)

    def test_the_transport_parts_form_no_cycle(self):
        here = os.path.dirname(os.path.abspath(__file__))
        sources = os.path.join(here, '..', '..', 'wendloper')
        self.assertEqual(check.two_way_pairs(sources), [])


if __name__ == '__main__':
    unittest.main()
