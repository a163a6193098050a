"""The transcription script over a small document: cells with a note after their text, forms
chosen by one argument inside a text, and the counts the self-check compares."""
import os
import sys
import unittest

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', '..'))
sys.path.insert(0, os.path.join(ROOT, 'tools', 'l10n'))
import transcribe_texts  # noqa: E402

KEYS = {
    'close': {'name': 'close'},
    'latitudeRange': {'name': 'latitudeRange'},
    'received': {'name': 'received', 'params': [{'name': 'received', 'type': 'int'},
                                                 {'name': 'total', 'type': 'int'}], 'plural': 'total'},
    'recipients': {'name': 'recipients', 'params': [{'name': 'names', 'type': 'text'}]},
    'answerTime': {'name': 'answerTime', 'params': [{'name': 'seconds', 'type': 'text'}]},
}

DOCUMENT = '''# Some texts

| Locale | `close` | `latitudeRange` |
|---|---|---|
| fr | "Fermer" | "Entre \u221290 et 90" (with a left-to-right mark, U+200E, before the minus sign) |
| he | "\u05e1\u05d2\u05d9\u05e8\u05d4" | "\u05d1\u05d9\u05df \u221290 \u05dc\u05be90" |

`received` (received, total): the counts in one sentence.

| Locale | Text |
|---|---|
| fr | "Re\u00e7u par " [by received: one: {received} " proche"; other: {received} " proches"] " sur " {total} |
| cs | "P\u0159ijato: " {received} " z " [by total: one: {total} " kontaktu"; few: {total} " kontakt\u016f"; other: {total} " kontakt\u016f"] |

`recipients` (names): a prefix and the names.

| Locale | Text |
|---|---|
| fr | "Destinataires\u202f: " {names} (narrow no-break space before the colon) |

# Second-half messages with parameters

- `answerTime`(seconds: text, the reply time): the reply time.
  - Nb: "Svar p\u00e5 {seconds} s" (the same text as Sv)
  - Sv: "Svar p\u00e5 {seconds} s"
  - ZhCn: as Zh
'''


class TranscriberTest(unittest.TestCase):
    def setUp(self):
        self.t = transcribe_texts.Transcriber(KEYS)
        self.t.document(DOCUMENT)

    def test_a_note_after_a_text_is_not_part_of_it(self):
        self.assertEqual(self.t.found['fr']['latitudeRange'], 'Entre \u221290 et 90')
        self.assertEqual(self.t.found['fr']['recipients'], ['Destinataires\u202f: ', {'arg': 'names'}])
        self.assertEqual(self.t.found['nb']['answerTime'], ['Svar p\u00e5 ', {'arg': 'seconds'}, ' s'])

    def test_forms_inside_a_text_are_chosen_by_the_argument_named(self):
        self.assertEqual(self.t.found['fr']['received'], [
            'Re\u00e7u par ',
            {'plural': 'received', 'forms': {'one': [{'arg': 'received'}, ' proche'],
                                             'other': [{'arg': 'received'}, ' proches']}},
            ' sur ', {'arg': 'total'}])
        forms = self.t.found['cs']['received'][-1]
        self.assertEqual((forms['plural'], sorted(forms['forms'])), ('total', ['few', 'one', 'other']))

    def test_every_cell_row_and_pattern_line_is_counted_once(self):
        self.assertEqual(self.t.unparsed, [])
        self.assertEqual((self.t.counts['anchor cells'], self.t.counts['method rows']), (4, 3))
        self.assertEqual((self.t.counts['patterns'], self.t.counts['inherited']), (2, 1))

    def test_a_form_the_rules_do_not_know_leaves_the_row_out(self):
        t = transcribe_texts.Transcriber(KEYS)
        t.document('| Locale | Text |\n|---|---|\n| fr | "x " [by total: dual: {total}; other: {total}] |\n'
                   .replace('| Locale', '`received` (received, total).\n\n| Locale'))
        self.assertNotIn('fr', t.found)
        self.assertEqual([(loc, key) for loc, key, _ in t.unparsed], [('fr', 'received')])
        self.assertEqual(t.counts['method rows'], 0)

    def test_quoted_clauses_of_a_locale_section_are_kept_for_the_check(self):
        t = transcribe_texts.Transcriber(KEYS)
        t.document('# 9: Norwegian Bokm\u00e5l texts, first key set\n\n| Key | Text | Note |\n|---|---|---|\n'
                   '| `close` | clause "Lukk n\u00e5." | the second sentence |\n'
                   '| `latitudeRange` | first sentence "Mellom \u221290 og 90." | |\n')
        self.assertEqual(t.fragments, [('nb', 'close', 'Lukk n\u00e5.'), ('nb', 'latitudeRange', 'Mellom \u221290 og 90.')])
        self.assertNotIn('nb', t.found)
        text = ['Vent. ', {'arg': 'total'}, ' Lukk n\u00e5.']
        self.assertIn('Lukk n\u00e5.', transcribe_texts.literal_text(text))
        self.assertNotIn('Lukk n\u00e5.', transcribe_texts.literal_text(['Lukk ', {'arg': 'total'}, 'n\u00e5.']))

    def test_pieces_of_a_described_text_are_kept_for_the_check(self):
        t = transcribe_texts.Transcriber(KEYS)
        t.document('# 9: Russian texts, first key set\n\n| key | exact text | what is fixed |\n|---|---|---|\n'
                   '| `close` | "\u0417\u043d\u0430\u043a " then a bar, then " \u043d\u0435\u0442." | |\n'
                   '\nThe text of `latitudeRange` is "\u041e\u0442 \u221290.": the range.\n'
                   '\n| key | text built | plural forms |\n|---|---|---|\n'
                   '| `received` | exactly 1: "\u041e\u0434\u0438\u043d."; every other count: "\u0412\u0441\u0435: " + count | |\n')
        self.assertEqual(t.fragments, [
            ('ru', 'close', '\u0417\u043d\u0430\u043a '), ('ru', 'close', ' \u043d\u0435\u0442.'),
            ('ru', 'latitudeRange', '\u041e\u0442 \u221290.'),
            ('ru', 'received', '\u041e\u0434\u0438\u043d.'), ('ru', 'received', '\u0412\u0441\u0435: ')])
        self.assertNotIn('ru', t.found)
    def test_the_clauses_of_a_telling_pair_belong_to_the_base_and_the_variant(self):
        t = transcribe_texts.Transcriber(KEYS)
        t.document('# 9: Punjabi (Shahmukhi) texts, first key set\n\n| Key | Base | Variant | Note |\n|---|---|---|---|\n'
                   '| `close` | clause "\u0a2c\u0a70\u0a26" | clause "\u0628\u0646\u062f" | a telling pair |\n')
        self.assertEqual(t.fragments, [('pa', 'close', '\u0a2c\u0a70\u0a26'), ('pa_Arab', 'close', '\u0628\u0646\u062f')])

    def test_the_persian_fix_list_reaches_a_word_before_punctuation(self):
        self.assertEqual(transcribe_texts.fix_text('fa', 'k', '\u062f\u0631\u06cc\u0627\u0641\u062a \u0645\u06cc\u06a9\u0646\u06cc\u062f\u061f'),
                         '\u062f\u0631\u06cc\u0627\u0641\u062a \u0645\u06cc\u200c\u06a9\u0646\u06cc\u062f\u061f')
        self.assertEqual(transcribe_texts.fix_text('fa', 'k', '\u0645\u06cc\u0627\u0646\u0647\u060c'), '\u0645\u06cc\u0627\u0646\u0647\u060c')


if __name__ == '__main__':
    unittest.main()
