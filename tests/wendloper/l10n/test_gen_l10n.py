"""The catalogue generator over small data sets: English for missing keys, pending lines,
variants, refused data and the out-of-date check, also over the real catalogue."""
import io
import json
import os
import shutil
import sys
import tempfile
import unittest
from contextlib import redirect_stderr

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', '..'))
sys.path.insert(0, os.path.join(ROOT, 'tools'))
import gen_l10n  # noqa: E402

MANIFEST = {
    'settings': {'contactEmail': 'TEAM_ADDRESS'},
    'locales': [
        {'name': 'en', 'class': 'AppLocalizationsEn'},
        {'name': 'fr', 'class': 'AppLocalizationsFr'},
        {'name': 'pt', 'class': 'AppLocalizationsPt'},
        {'name': 'pt_BR', 'class': 'AppLocalizationsPtBr', 'base': 'pt', 'shares': ['close']},
    ],
    'keys': [
        {'name': 'close'},
        {'name': 'contact'},
        {'name': 'items', 'params': [{'name': 'count', 'type': 'int'}], 'plural': 'count'},
    ],
}
ENGLISH = {
    'close': 'Close',
    'contact': ['Write to ', {'setting': 'contactEmail'}],
    'items': [{'plural': 'count', 'forms': {'one': ['one item'], 'other': [{'arg': 'count'}, ' items']}}],
}


class GeneratorTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.data = os.path.join(self.dir, 'data')
        os.makedirs(self.data)
        self.write('manifest.json', MANIFEST)
        self.write('en.json', {'transcribed': ENGLISH})
        self.write('fr.json', {'transcribed': {'close': 'Fermer'}})
        self.write('pt.json', {'transcribed': {'close': 'Fechar', 'contact': 'Contacto'}})
        self.write('pt_BR.json', {'written': {'close': 'Fechar'}})

    def tearDown(self):
        shutil.rmtree(self.dir)

    def write(self, name, value):
        with open(os.path.join(self.data, name), 'w', encoding='utf-8') as f:
            if isinstance(value, str):
                f.write(value)
            else:
                json.dump(value, f, ensure_ascii=False)

    def read(self, name):
        with open(os.path.join(self.dir, name), encoding='utf-8') as f:
            return f.read()

    def generate(self, *extra):
        err = io.StringIO()
        with redirect_stderr(err):
            code = gen_l10n.main(['gen_l10n.py', '--data', self.data, '--out', self.dir] + list(extra))
        return code, err.getvalue()

    def test_a_missing_key_gets_the_english_text_and_a_pending_line(self):
        self.assertEqual(self.generate(), (0, ''))
        french = self.read(os.path.join('generated', 'app_localizations_fr.cpp'))
        self.assertIn('"Fermer"', french)
        self.assertIn('QStringLiteral("Write to " TEAM_ADDRESS)', french)
        self.assertIn('QStringLiteral(" items")', french)
        pending = self.read(os.path.join('data', 'pending.txt')).splitlines()[1:]
        self.assertEqual(pending, ['fr\tcontact', 'fr\titems', 'pt\titems', 'pt_BR\tcontact', 'pt_BR\titems'])

    def test_a_variant_declares_only_what_differs_from_its_base(self):
        self.write('pt_BR.json', {'written': {'close': 'Fechar', 'contact': 'Contato'}})
        self.assertEqual(self.generate()[0], 0)
        header = self.read(os.path.join('generated', 'app_localizations_pt.h'))
        variant = header[header.index('class AppLocalizationsPtBr'):]
        self.assertIn('QString contact() const override;', variant)
        self.assertNotIn('close()', variant, 'equal to the base text')
        self.assertIn('pt_BR\titems', self.read(os.path.join('data', 'pending.txt')))
        self.assertNotIn('pt_BR\tclose', self.read(os.path.join('data', 'pending.txt')), 'shared with the base')

    def test_check_reports_sources_older_than_their_data(self):
        self.assertEqual(self.generate()[0], 0)
        self.assertEqual(self.generate('--check'), (0, ''))
        self.write('fr.json', {'transcribed': {'close': 'Fermer la fenêtre'}})
        code, err = self.generate('--check')
        self.assertEqual(code, 1)
        self.assertIn('out of date: generated/app_localizations_fr.cpp', err)
        self.assertEqual(self.generate()[0], 0)
        self.assertEqual(self.generate('--check'), (0, ''))
        with open(os.path.join(self.dir, 'generated', 'app_localizations_xx.cpp'), 'w', encoding='utf-8') as f:
            f.write(gen_l10n.HEADER_NOTE)
        self.assertIn('out of date: generated/app_localizations_xx.cpp', self.generate('--check')[1], 'no longer written')

    def test_check_of_the_real_catalogue_fails_on_one_edited_entry(self):
        data = os.path.join(self.dir, 'real')
        shutil.copytree(gen_l10n.DATA, data)
        with open(os.path.join(data, 'fr.json'), encoding='utf-8') as f:
            french = json.load(f)
        french['transcribed']['welcome_title'] += ' !'
        with open(os.path.join(data, 'fr.json'), 'w', encoding='utf-8') as f:
            json.dump(french, f, ensure_ascii=False)
        err = io.StringIO()
        with redirect_stderr(err):
            self.assertEqual(gen_l10n.main(['gen_l10n.py', '--check', '--data', data]), 1)
        self.assertEqual(err.getvalue().strip(), 'gen_l10n: out of date: generated/app_localizations_fr.cpp')
        sources = os.path.join(self.dir, 'sources')
        self.assertEqual(gen_l10n.main(['gen_l10n.py', '--data', data, '--out', sources]), 0)
        self.assertEqual(gen_l10n.main(['gen_l10n.py', '--check', '--data', data, '--out', sources]), 0)

    def test_bad_data_stops_generation_with_the_place_and_the_fault(self):
        cases = [
            ('fr.json', {'transcribed': {'open': 'Ouvrir'}}, 'fr: unknown key open'),
            ('fr.json', {'transcribed': {'items': 'trois'}}, 'fr.items: a method needs a list of pieces'),
            ('fr.json', {'transcribed': {'items': [{'arg': 'total'}]}}, 'items: no parameter total'),
            ('fr.json', {'transcribed': {'items': [{'plural': 'count', 'forms': {'one': ['un']}}]}},
             'fr.items: plural forms [\'one\'] (need "other"'),
            ('fr.json', {'transcribed': {'items': [{'plural': 'count', 'forms': {'other': [], 'dual': []}}]}},
             'fr.items: plural forms'),
            ('fr.json', {'transcribed': {'contact': [{'setting': 'phone'}]}}, 'fr.contact: unknown setting phone'),
            ('fr.json', {'transcribed': {'close': 'Fermer'}, 'written': {'close': 'Clore'}},
             'fr: close is both transcribed and written'),
            ('fr.json', {'draft': {}}, 'fr: the data holds only the sections transcribed, written'),
            ('fr.json', '{"transcribed": {', 'fr.json is not valid JSON'),
            ('fr.json', {'transcribed': {'close': 'Fer\x07mer'}}, 'control character U+0007'),
            ('en.json', {'transcribed': {'close': 'Close'}}, 'English lacks 2 keys: contact, items'),
            ('manifest.json', dict(MANIFEST, complete={'fr': ['close', 'contact']}),
             'keys marked complete lack their text: fr.contact'),
            ('manifest.json', dict(MANIFEST, complete={'fr': 'all'}), 'keys marked complete lack their text: fr.'),
        ]
        for name, value, message in cases:
            with self.subTest(message=message):
                self.setUp()
                self.write(name, value)
                code, err = self.generate()
                self.assertEqual(code, 2)
                self.assertIn(message, err)
                self.assertFalse(os.path.exists(os.path.join(self.dir, 'generated', 'app_localizations_fr.cpp')),
                                 'nothing is written')
        self.setUp()
        os.remove(os.path.join(self.data, 'pt.json'))
        self.assertIn('cannot read pt.json', self.generate()[1])


if __name__ == '__main__':
    unittest.main()
