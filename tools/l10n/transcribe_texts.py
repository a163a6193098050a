#!/usr/bin/env python3
"""Copies the quoted locale texts of the catalogue documents into wendloper/l10n/data/.

  tools/l10n/transcribe_texts.py DOC...           add the texts found to the data files
  tools/l10n/transcribe_texts.py --check DOC...   only compare: exit 1 when a data file lacks a
                                                  text found, or holds another one under it

Run once over the documents; afterwards the data files are the source of truth. The documents
are read by shape: a locale's section is found by its heading line ("<Language> texts, first key
set"), the message patterns by the heading "Second-half messages with parameters". Inside them:
  - table rows `key` | "text" | ...  whose cell is one whole quoted text (a clause is skipped),
    and rows `key` | "base text" | "variant text" | ... of a variant's telling pairs;
  - bullets - `key`: "base text" and "variant text" (...) of a variant's telling pairs;
  - rows of a "text built" table: quoted pieces and argument words joined by "+", with
    "other: ...; one: ..." forms;
  - pattern lines "  - Loc: "{param} ..."", where "as Zh" / "as Pt" leave the key to the base.
Argument words are mapped to parameters by ARGUMENT_WORDS; a row with a word not in it is
reported and left out, as are rows whose cell is a description rather than a text.
A cell or text-built row that describes its text instead of quoting it whole, and a line "The text of
`key` is "...":", give each quoted piece to the check, which finds it inside the key's held text.
Entries found go to the "transcribed" section; an entry the data already holds is never replaced.
"""
import argparse
import json
import os
import re
import sys

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..'))
DATA = os.path.join(ROOT, 'wendloper', 'l10n', 'data')

# Language names of the section headings -> locale name.
LANGUAGES = {
    'Burmese': 'my', 'Norwegian Bokmål': 'nb', 'Nepali': 'ne', 'Dutch': 'nl',
    'Punjabi (Gurmukhi)': 'pa', 'Punjabi (Shahmukhi)': 'pa_Arab', 'Polish': 'pl', 'Portuguese': 'pt',
    'Brazilian Portuguese': 'pt_BR', 'Romanian': 'ro', 'Russian': 'ru', 'Swedish': 'sv', 'Swahili': 'sw',
    'Tamil': 'ta', 'Telugu': 'te', 'Thai': 'th', 'Turkish': 'tr', 'Ukrainian': 'uk', 'Urdu': 'ur',
    'Vietnamese': 'vi', 'Chinese (Simplified)': 'zh', 'Chinese (Traditional, Taiwan)': 'zh_TW',
}
# Class suffixes of the pattern lines -> locale name.
PATTERN_LOCALES = {
    'My': 'my', 'Nb': 'nb', 'Ne': 'ne', 'Nl': 'nl', 'Pa': 'pa', 'PaArab': 'pa_Arab', 'Pl': 'pl', 'Pt': 'pt',
    'PtBr': 'pt_BR', 'Ro': 'ro', 'Ru': 'ru', 'Sv': 'sv', 'Sw': 'sw', 'Ta': 'ta', 'Te': 'te', 'Th': 'th',
    'Tr': 'tr', 'Uk': 'uk', 'Ur': 'ur', 'Vi': 'vi', 'Zh': 'zh', 'ZhCn': 'zh_CN', 'ZhTw': 'zh_TW',
}
# Quoted cells that are only part of their text although nothing marks them as a clause.
PARTIAL_QUOTES = {('ne', 'bitchatNameHint')}
# Cells that quote only the sentence or clause holding a fixed number or name; the rest of the
# text is written, and the quoted part must stand in it.
CLAUSE_QUOTES = {('nl', key) for key in ('arrivalRules', 'communityPublicSummary', 'fieldTestPrivacy',
                                         'inPersonCompareHint', 'legalDocumentsAvailable', 'momentWithdrawalNotice',
                                         'talkiePublicHint', 'untrustConfirmation', 'videoPreparationFailed')}
VARIANT_BASE = {'pa_Arab': 'pa', 'pt_BR': 'pt', 'zh_TW': 'zh', 'zh_CN': 'zh'}

# Words that name an argument in a "text built" cell -> parameter names it may stand for, the
# first one the key has wins. Reviewed by hand; a word missing here stops the row.
ARGUMENT_WORDS = {
    'seconds': ['seconds'], 'minutes': ['minutes'], 'count': ['count'], 'count text': ['count'],
    'number text': ['count'], 'time text': ['time', 'timeLeft', 'timeOfDay', 'savedAt'],
    'time': ['time', 'timeLeft', 'timeOfDay'], 'median milliseconds': ['milliseconds'], 'nickname': ['name'], 'name': ['name'], 'sender name': ['name'],
    'device name': ['name'], 'sender': ['name'], 'age': ['age'], 'mode name': ['mode'],
    'update text': ['text'], 'size text': ['size'], 'size': ['size'], 'limit': ['limit'],
    'bytes sent': ['sent'], 'bytes received': ['received'], 'percentage text': ['percent'],
    'battery level': ['percent'], 'percentage': ['percent'], 'metres': ['meters'], 'meters': ['meters'],
    'step number': ['step'], 'step': ['step'], 'total': ['total'], 'received count': ['received'],
    'received': ['received'], 'recipient list text': ['names'], 'recipient list': ['names'],
    'recipients': ['names', 'recipients'], 'delivered text': ['count'], 'delivered count': ['count'],
    'median text': ['milliseconds'], 'median': ['milliseconds'], 'distance text': ['distance'],
    'distance': ['distance'], 'example': ['example'], 'date text': ['date'], 'weekday': ['weekday'],
    'weekday text': ['weekday'], 'group name': ['groupName'], 'feature': ['feature'],
    'file name': ['fileName'], 'action': ['action'], 'action label': ['actionLabel'],
    'text': ['text'], 'sent': ['sent'], 'level': ['percent'], 'battery level text': ['percent'],
    'duration': ['time', 'timeLeft'], 'duration text': ['time', 'timeLeft'],
    'remaining-time text': ['time', 'timeLeft'], 'list': ['names'], 'recipients text': ['names'],
    'recipient names text': ['recipients'], 'delivered': ['count'], 'delivered count text': ['count'],
    'messages delivered': ['count'], 'date': ['date'], 'message count text': ['count'],
    'example date text': ['example'], 'example date': ['example'], "sender's name": ['name'],
    'count of people': ['count'], 'count of devices': ['count'], 'count of contacts': ['count'],
    'name of the sociable mode': ['mode'], 'age in years': ['age'], 'total count': ['total'],
    'weekday name': ['weekday'],
}
# Names the documents give a parameter -> the manifest's name for it.
for _word, _names in list(ARGUMENT_WORDS.items()):
    if 'name' in _names:
        _names.append('peerName')
    if _names == ['count'] and 'text' in _word:
        _names.append('size')
FORMS = ('zero', 'one', 'two', 'few', 'many', 'other')

# The reviewed fix list, applied to the data after transcription (and checked by --check):
# Persian words whose zero-width non-joiner (U+200C) the source bytes lack, reviewed word by word
# (not in words such as میانهٔ, میدانی or زمینی, which have none).
PERSIAN_ZWNJ = {
    'میشود': 'می\u200cشود', 'نمیشود': 'نمی\u200cشود', 'میکند': 'می\u200cکند', 'نمیکند': 'نمی\u200cکند',
    'میکنم': 'می\u200cکنم', 'میکنید': 'می\u200cکنید', 'میتواند': 'می\u200cتواند', 'نمیتواند': 'نمی\u200cتواند',
    'نمیتوان': 'نمی\u200cتوان', 'میگیرند': 'می\u200cگیرند', 'نمیگیرد': 'نمی\u200cگیرد', 'میخواهد': 'می\u200cخواهد',
    'میخواهید': 'می\u200cخواهید', 'نرمافزار': 'نرم\u200cافزار', 'وبسایت': 'وب\u200cسایت',
    'میلیثانیه': 'میلی\u200cثانیه', 'پیامها': 'پیام\u200cها', 'پیامهای': 'پیام\u200cهای',
    'گزینههای': 'گزینه\u200cهای', 'دستگاههای': 'دستگاه\u200cهای', 'گروههای': 'گروه\u200cهای',
    'تازهای': 'تازه\u200cای', 'تحویلشده': 'تحویل\u200cشده', 'افزودهشده': 'افزوده\u200cشده',
    'دریافتشده': 'دریافت\u200cشده', 'خصوصیای': 'خصوصی\u200cای', 'وایفای': 'وای\u200cفای',
}
# Telugu loanwords whose zero-width non-joiner after the virama the source bytes lack, so that the
# ending does not fuse with the word's last consonant (not in native clusters such as ప్ర or క్ష).
TELUGU_ZWNJ = {
    'అప్డేట్': 'అప్\u200cడేట్', 'ఎన్క్రిప్ట్': 'ఎన్\u200cక్రిప్ట్', 'కోడ్తో': 'కోడ్\u200cతో', 'కోడ్ను': 'కోడ్\u200cను',
    'నెట్వర్క్ను': 'నెట్\u200cవర్క్\u200cను', 'ఫైల్కు': 'ఫైల్\u200cకు', 'ఫైల్ను': 'ఫైల్\u200cను',
    'ఫోన్లకు': 'ఫోన్\u200cలకు', 'ఫోన్లోని': 'ఫోన్\u200cలోని', 'సెట్టింగ్లలో': 'సెట్టింగ్\u200cలలో',
}
TELUGU_WORD = re.compile('[\u0c00-\u0c7f\u200c]+')
# Letters and marks only: a question mark or comma after a word is no part of it.
PERSIAN_WORD = re.compile('[\u0620-\u065F\u066E-\u06D3\u06D5-\u06EF\u06FA-\u06FF\u200c]+')
# Invisible characters a note names beside a quote: (locale, key, character, inserted before).
NAMED_MARKS = [('he', 'locationInvalid', '\u200e', '\u2212')]
QUOTED = r'"((?:[^"\\]|\\.)*)"'
# A note after a text, outside its quotes: "text" (a no-break space, U+00A0, after « and before »).
NOTE = r'\s+\([^()"]*\)$'


# A part of a text that a cell quotes: clause "...", first sentence "...", piece "...".
FRAGMENT = r'(?:^|[;,] )(?:clause|(?:first |last |second )?sentence|piece)s? ' + QUOTED


def unescaped(text):
    return text.replace('\\n', '\n').replace('\\"', '"')


def literal_text(value):
    """The literal pieces of a text, its arguments as line ends, every plural form after the other."""
    if isinstance(value, str):
        return value
    out = []
    for piece in value:
        if isinstance(piece, str):
            out.append(piece)
        elif 'forms' in piece:
            out.append('\n'.join(literal_text(v) for v in piece['forms'].values()))
        else:
            out.append('\n')
    return ''.join(out)


# Keys that screens add to the catalogue beside the ones the documents count.
SCREEN_KEYS = {'continueLabel'}


class Unparsed(Exception):
    pass


def load_manifest():
    with open(os.path.join(DATA, 'manifest.json'), encoding='utf-8') as f:
        manifest = json.load(f)
    return {k['name']: k for k in manifest['keys']}


def without_note(cell):
    """The cell without the note that may follow its text."""
    return re.sub(NOTE, '', cell.strip())


def whole_quote(cell):
    """The text when the cell is one quoted text and nothing else but a note."""
    m = re.fullmatch(QUOTED, without_note(cell))
    return m.group(1) if m else None


def split_terms(expr):
    """Splits at " + " outside quotes."""
    terms, cur, inside = [], '', False
    i = 0
    while i < len(expr):
        ch = expr[i]
        if ch == '"':
            inside = not inside
        if not inside and expr.startswith(' + ', i):
            terms.append(cur)
            cur = ''
            i += 3
            continue
        cur += ch
        i += 1
    terms.append(cur)
    return [t.strip() for t in terms]


class Transcriber:
    def __init__(self, keys, english=None):
        self.keys = keys
        self.english = english or {}
        self.found = {}        # locale -> key -> value
        self.unparsed = []     # (locale, key, reason)
        self.counts = {'texts': 0, 'anchor cells': 0, 'method rows': 0, 'text-built rows': 0, 'patterns': 0,
                       'inherited': 0, 'English keys': 0, 'English methods': 0}
        self.miscounted = []
        self.fragments = []    # (locale, key, clause or piece the documents quote of the key's text)

    def add(self, locale, key, value):
        if key not in self.keys:
            self.unparsed.append((locale, key, 'unknown key'))
            return
        if isinstance(value, str) and (locale, key) in CLAUSE_QUOTES:
            self.fragments.append((locale, key, value))
            return
        if isinstance(value, str) and ((locale, key) in PARTIAL_QUOTES
                                       or ('\n' in self.english.get(key, '') and '\n' not in value)):
            self.unparsed.append((locale, key, 'a part of the text'))
            return
        is_method = 'params' in self.keys[key]
        if is_method != isinstance(value, list):
            self.unparsed.append((locale, key, 'a text for a method or pieces for a getter'))
            return
        prior = self.found.setdefault(locale, {}).get(key)
        if prior is not None and prior != value:
            self.unparsed.append((locale, key, 'two different texts'))
            return
        self.found[locale][key] = value

    # ---- method cells ----

    def term(self, key, term):
        quote = re.fullmatch(QUOTED + r'(?: \(.*\))?', term)
        if quote:
            return quote.group(1)
        if re.fullmatch(r'\d+', term):
            return term
        constant = re.fullmatch(r'the constant ' + QUOTED + r'.*', term)
        if constant:
            return constant.group(1)
        params = [p['name'] for p in self.keys[key]['params']]
        number = re.fullmatch(r'the number (\d+)\b.*', term)
        if number:
            return number.group(1)
        term = re.sub(r' \(.*\)$', '', term)
        for name in ARGUMENT_WORDS.get(term, []):
            if name in params:
                return {'arg': name}
        raise Unparsed('argument words "%s"' % term)

    def expression(self, key, expr):
        pieces = []
        for term in split_terms(expr):
            piece = self.term(key, term)
            if isinstance(piece, str) and pieces and isinstance(pieces[-1], str):
                pieces[-1] += piece
            else:
                pieces.append(piece)
        return pieces

    def quoted_pieces(self, locale, key, cell):
        """Each quoted piece of a cell that describes its text rather than quoting it whole."""
        for piece in re.findall(QUOTED, cell):
            if piece.strip():
                self.fragments.append((locale, key, unescaped(piece)))

    def method_cell(self, key, cell):
        cell = cell.strip()
        always = re.fullmatch(r'(?:always|the constant) ' + QUOTED + r'(?:;.*)?', cell)
        if always:
            return [always.group(1)]
        cell = re.sub(r'\s*\((?:the total comes first|with a blank after the name)\)$', '', cell)
        cell = re.sub(r'; the (?:total|number) \d+ stands in the text.*$', '', cell)
        unread = [p for p in self.keys[key]['params'] if p.get('unread')]
        if unread and re.fullmatch(r'\d+', cell.split(' + ')[0]):
            pass
        shared = re.fullmatch(r'other and one(?: alike)?: (.*)', cell)
        if shared:
            pieces = self.expression(key, shared.group(1))
            return self.plural(key, {'other': pieces, 'one': pieces})
        if cell.startswith('other: '):
            forms = {}
            for part in re.split(r'; (?=(?:zero|one|two|few|many|other): )', cell):
                name, expr = part.split(': ', 1)
                expr = re.sub(r'(" \(no number\))?, for the count 1 only.*$', lambda m: '"' if m.group(1) else '',
                              expr)
                expr = re.sub(r'; 0 takes the other form$', '', expr)
                forms[name] = self.expression(key, expr)
            if set(forms) - set(FORMS):
                raise Unparsed('forms %s' % sorted(forms))
            return self.plural(key, forms)
        if ':' in cell and not cell.startswith('"') and re.match(r'^[a-z ]+: ', cell):
            raise Unparsed('a form layout')
        return self.expression(key, cell)

    def plural(self, key, forms):
        selector = self.keys[key].get('plural')
        if not selector:
            raise Unparsed('forms for a key without a plural selector')
        return [{'plural': selector, 'forms': forms}]

    # ---- sections ----

    def locale_section(self, locale, lines):
        base = VARIANT_BASE.get(locale)
        method_table = False
        for line in lines:
            if line.startswith('|'):
                cells = [c.strip() for c in line.strip().strip('|').split('|')]
                if cells and cells[0].lower() == 'key':
                    method_table = any('text built' in c.lower() for c in cells)
                    continue
                m = re.fullmatch(r'`(\w+)`', cells[0]) if cells else None
                if not m:
                    continue
                key = m.group(1)
                if method_table:
                    if key not in self.keys:
                        self.unparsed.append((locale, key, 'unknown key'))
                        continue
                    try:
                        self.add(locale, key, self.method_cell(key, cells[1]))
                        self.counts['text-built rows'] += 1
                    except Unparsed as e:
                        self.unparsed.append((locale, key, str(e)))
                        self.quoted_pieces(locale, key, cells[1])
                    continue
                # A variant's table quotes the base's text or clause first, then its own.
                quoting = [(locale, c) for c in cells[1:2]]
                if base and len(cells) >= 4:
                    quoting = [(base, cells[1]), (locale, cells[2])]
                for owner, cell in quoting:
                    for fragment in re.findall(FRAGMENT, cell):
                        self.fragments.append((owner, key, unescaped(fragment)))
                    if whole_quote(cell) is None and not re.search(FRAGMENT, cell):
                        self.quoted_pieces(owner, key, cell)
                if key in self.keys and 'params' in self.keys[key]:
                    continue
                texts = [whole_quote(c) for c in cells[1:]]
                if base and len(cells) >= 4 and texts[0] is not None and texts[1] is not None:
                    self.add(base, key, texts[0])
                    self.add(locale, key, texts[1])
                    self.counts['texts'] += 2
                elif texts and texts[0] is not None:
                    self.add(locale, key, texts[0])
                    self.counts['texts'] += 1
                continue
            method_table = False
            told = re.match(r'The text of `(\w+)` is ' + QUOTED + r'[:.]', line.strip())
            if told and told.group(1) in self.keys:
                self.fragments.append((locale, told.group(1), unescaped(told.group(2))))
            pair = re.fullmatch(r'- `(\w+)`: ' + QUOTED + ' and ' + QUOTED + r' \(.*', line.strip())
            if base and pair and pair.group(1) in self.keys and 'params' not in self.keys[pair.group(1)]:
                self.add(base, pair.group(1), pair.group(2))
                self.add(locale, pair.group(1), pair.group(3))
                self.counts['texts'] += 2

    def pattern_section(self, lines):
        key = None
        names = []
        for line in lines:
            head = re.match(r'- `(\w+)`\((.*)', line)
            if head:
                key = head.group(1)
                names = self.declared(head.group(2))
                continue
            m = re.fullmatch(r'\s+- (\w+): (.*)', line)
            if not (key and m and m.group(1) in PATTERN_LOCALES):
                continue
            locale = PATTERN_LOCALES[m.group(1)]
            rest = m.group(2).strip()
            if re.fullmatch(r'as (Zh|Pt|Pa)', rest) or re.match(r'no own pattern; the \w+ pattern applies', rest):
                self.counts['inherited'] += 1
                continue
            text = whole_quote(rest)
            if text is None or key not in self.keys:
                self.unparsed.append((locale, key, 'pattern %s' % rest[:40]))
                continue
            params = [p['name'] for p in self.keys[key]['params']]
            pieces = []
            for part in re.split(r'(\{\w+\})', text):
                if not part:
                    continue
                if re.fullmatch(r'\{\w+\}', part):
                    name = part[1:-1]
                    if name not in params and name in names and len(names) == len(params):
                        name = params[names.index(name)]
                    elif name not in params and len(params) == 1:
                        name = params[0]
                    if name not in params:
                        self.unparsed.append((locale, key, 'pattern parameter %s' % part))
                        break
                    pieces.append({'arg': name})
                else:
                    pieces.append(part)
            else:
                self.add(locale, key, pieces)
                self.counts['patterns'] += 1

    @staticmethod
    def declared(rest):
        """The parameter names of a message heading "(name: text, ...; size: text, ...)", in order."""
        return re.findall(r'(?:^|; )(\w+)(?::|,) (?:text|int|integer|any)\b', rest)

    def anchor_tables(self, lines):
        """Tables "| Locale | `key` | `key` |" with one quoted text per locale and key, and
        "| Locale | Text |" tables of a message named in the paragraph above them."""
        columns = None
        message = None
        for line in lines:
            mentioned = re.match(r'`(\w+)`[ :(]', line)
            if mentioned:
                message = mentioned.group(1)
            elif line.startswith('#') or line.startswith('**'):
                message = None
            if not line.startswith('|'):
                if line.strip():
                    columns = None
                continue
            cells = [c.strip() for c in line.strip().strip('|').split('|')]
            if cells[0] == 'Locale':
                keys = [re.fullmatch(r'`(\w+)`', c) for c in cells[1:]]
                if all(keys):
                    columns = [k.group(1) for k in keys]
                elif cells[1:] == ['Text'] and message:
                    columns = [message]
                else:
                    columns = None
                continue
            if not columns or not re.fullmatch(r'[a-z]{2,3}', cells[0]):
                continue
            for key, cell in zip(columns, cells[1:]):
                if key not in self.keys:
                    self.unparsed.append((cells[0], key, 'unknown key'))
                    continue
                if 'params' in self.keys[key]:
                    try:
                        self.add(cells[0], key, self.braced(key, cell))
                        self.counts['method rows'] += 1
                    except Unparsed as e:
                        self.unparsed.append((cells[0], key, str(e)))
                    continue
                text = whole_quote(cell)
                if text is None:
                    self.unparsed.append((cells[0], key, 'anchor cell %s' % cell[:30]))
                    continue
                self.add(cells[0], key, text)
                self.counts['anchor cells'] += 1

    def braced(self, key, cell):
        """Pieces of a cell such as "prefix " {example} " suffix", its plural forms
        "one: ...; other: ...", or pieces with a group of forms chosen by one argument:
        "prefix " [by total: one: {total} " item"; other: {total} " items"]."""
        cell = without_note(cell)
        if re.match(r'(zero|one|two|few|many|other): ', cell):
            return self.plural(key, self.forms(key, cell))
        params = [p['name'] for p in self.keys[key]['params']]
        pieces = []
        for part in re.findall(QUOTED + r'|\{(\w+)\}|\[by (\w+): ((?:[^\]"]|' + QUOTED + r')*)\]|(\S+)', cell):
            quoted, arg, selector, forms, _, other = part
            if other:
                raise Unparsed('cell %s' % cell[:40])
            if selector:
                param = next((p for p in self.keys[key]['params'] if p['name'] == selector), None)
                if param is None or param['type'] != 'int':
                    raise Unparsed('forms by %s' % selector)
                pieces.append({'plural': selector, 'forms': self.forms(key, forms)})
            elif arg:
                if arg not in params:
                    raise Unparsed('argument {%s}' % arg)
                pieces.append({'arg': arg})
            else:
                pieces.append(quoted)
        return pieces

    def forms(self, key, cell):
        forms = {}
        for part in re.split(r'; (?=(?:zero|one|two|few|many|other): )', cell):
            name, expr = part.split(': ', 1)
            if name in forms or name not in FORMS:
                raise Unparsed('forms %s' % cell[:40])
            forms[name] = self.braced(key, expr)
        return forms

    NUMBER_WORDS = {'one': 1, 'two': 2, 'three': 3, 'four': 4, 'five': 5}

    def english_tables(self, heading, body):
        """The English tables of a section that states how many keys it holds; the keys counted
        must be the ones stated."""
        stated = None
        for line in body:
            m = re.search(r'The \w+ holds (\d+) keys(?:, all (?:of them )?getters|: (\d+) getters and (\w+) methods?)', line)
            if m:
                methods = 0 if m.group(3) is None else int(self.NUMBER_WORDS.get(m.group(3), m.group(3)))
                stated = (int(m.group(1)), methods)
        if stated is None:
            return
        keys, methods, column = set(), set(), None
        for line in body:
            if not line.startswith('|'):
                column = None
                continue
            cells = [c.strip() for c in line.strip().strip('|').split('|')]
            if 'Key' in cells and 'English text' in cells:
                column = cells.index('Key')
                arguments = cells.index('Arguments') if 'Arguments' in cells else None
                continue
            m = re.fullmatch(r'`(\w+)`', cells[column]) if column is not None and len(cells) > column else None
            if m:
                keys.add(m.group(1))
                if arguments is not None and cells[arguments] != '-':
                    methods.add(m.group(1))
                text = whole_quote(cells[-1])
                if text is not None and m.group(1) in self.keys and 'params' not in self.keys[m.group(1)]:
                    self.add('en', m.group(1), text)
        self.counts['English keys'] += len(keys)
        self.counts['English methods'] += len(methods)
        if (len(keys), len(methods)) != stated:
            self.miscounted.append('%s: %d keys and %d methods, stated %d and %d'
                                   % (heading[2:], len(keys), len(methods), stated[0], stated[1]))

    def document(self, text):
        self.anchor_tables(text.splitlines())
        sections = re.split(r'(?m)^(# .*)$', text)
        for i in range(1, len(sections) - 1, 2):
            heading, body = sections[i], sections[i + 1].splitlines()
            self.english_tables(heading, body)
            m = re.search(r': (.+) texts, first key set$', heading)
            if m and m.group(1) in LANGUAGES:
                self.locale_section(LANGUAGES[m.group(1)], body)
            elif heading.endswith('Second-half messages with parameters'):
                self.pattern_section(body)


def fix_text(locale, key, text):
    if locale == 'fa':
        text = PERSIAN_WORD.sub(lambda m: PERSIAN_ZWNJ.get(m.group(0), m.group(0)), text)
    if locale == 'te':
        text = TELUGU_WORD.sub(lambda m: TELUGU_ZWNJ.get(m.group(0), m.group(0)), text)
    for mark_locale, mark_key, mark, before in NAMED_MARKS:
        if (locale, key) == (mark_locale, mark_key):
            text = text.replace(mark + before, before).replace(before, mark + before)
    return text


def fixed(locale, key, value):
    """The value with the fix list applied to its literal pieces."""
    if isinstance(value, str):
        return fix_text(locale, key, value)
    out = []
    for piece in value:
        if isinstance(piece, str):
            out.append(fix_text(locale, key, piece))
        elif 'forms' in piece:
            out.append(dict(piece, forms={f: fixed(locale, key, v) for f, v in piece['forms'].items()}))
        else:
            out.append(piece)
    return out


def normal(value):
    """The value with adjacent literal pieces joined, for comparing."""
    if not isinstance(value, list):
        return value
    out = []
    for piece in value:
        if isinstance(piece, dict) and 'forms' in piece:
            piece = dict(piece, forms={k: normal(v) for k, v in piece['forms'].items()})
        if isinstance(piece, str) and out and isinstance(out[-1], str):
            out[-1] += piece
        else:
            out.append(piece)
    return out


def data_path(locale):
    return os.path.join(DATA, locale + '.json')


def write_data(path, sections):
    out = ['{\n']
    parts = []
    for name in ('transcribed', 'written'):
        items = sorted(sections.get(name, {}).items())
        body = ',\n'.join('    %s: %s' % (json.dumps(k, ensure_ascii=False), json.dumps(v, ensure_ascii=False))
                          for k, v in items)
        parts.append('  "%s": {%s}' % (name, ('\n' + body + '\n  ') if items else ''))
    out.append(',\n'.join(parts) + '\n}\n')
    with open(path, 'w', encoding='utf-8') as f:
        f.write(''.join(out))


# What the documents state about themselves; the self-check fails on any other count.
# Anchor cells: the quoted texts of the "| Locale | `key` | ..." tables; method rows: the rows of
# the "| Locale | Text |" tables of a message; patterns: every class's line of a message, a line
# that leaves the key to the base class included.
STATED = {'keys': 858, 'getters': 795, 'methods': 63, 'snake_case': 77, 'English keys': 618, 'English methods': 45,
          'anchor cells': 1848, 'method rows': 968, 'patterns': 483}


def self_check(keys, counts):
    keys = {k: v for k, v in keys.items() if k not in SCREEN_KEYS}
    found = {'keys': len(keys), 'getters': sum(1 for k in keys.values() if 'params' not in k),
             'methods': sum(1 for k in keys.values() if 'params' in k),
             'snake_case': sum(1 for k in keys if '_' in k),
             'English keys': counts['English keys'], 'English methods': counts['English methods'],
             'anchor cells': counts['anchor cells'], 'method rows': counts['method rows'],
             'patterns': counts['patterns'] + counts['inherited']}
    print('counts: %s' % ', '.join('%d %s' % (found[k], k) for k in STATED))
    return ['%s: %d, stated %d' % (k, found[k], v) for k, v in STATED.items() if found[k] != v]


def main(argv):
    parser = argparse.ArgumentParser(description='Copies the quoted locale texts into the data files.')
    parser.add_argument('--check', action='store_true')
    parser.add_argument('documents', nargs='+')
    args = parser.parse_args(argv[1:])
    with open(data_path('en'), encoding='utf-8') as f:
        english = json.load(f)
    english = dict(english.get('written', {}), **english.get('transcribed', {}))
    t = Transcriber(load_manifest(), {k: v for k, v in english.items() if isinstance(v, str)})
    for doc in args.documents:
        with open(doc, encoding='utf-8') as f:
            t.document(f.read())
    missing, different, unfixed, lacking, added = [], [], [], [], 0
    for locale in sorted(set(t.found) | {'fa', 'he'} | {f[0] for f in t.fragments if os.path.exists(data_path(f[0]))}):
        entries = t.found.get(locale, {})
        with open(data_path(locale), encoding='utf-8') as f:
            sections = json.load(f)
        for section in sections.values():
            for key, value in section.items():
                if fixed(locale, key, value) != value:
                    unfixed.append('%s\t%s' % (locale, key))
                    section[key] = fixed(locale, key, value)
        held = dict(sections.get('written', {}), **sections.get('transcribed', {}))
        for key, value in sorted(entries.items()):
            value = fixed(locale, key, value)
            if key not in held:
                missing.append('%s\t%s' % (locale, key))
                sections.setdefault('transcribed', {})[key] = value
                added += 1
            elif normal(held[key]) != normal(value):
                different.append('%s\t%s' % (locale, key))
        for fragment_locale, key, fragment in t.fragments:
            # A pending key has no text yet; a fragment of a key whose text is held must stand in it.
            if fragment_locale == locale and key in held and fix_text(locale, key, fragment) not in literal_text(held[key]):
                lacking.append('%s\t%s\t%s' % (locale, key, fragment))
        if not args.check:
            write_data(data_path(locale), sections)
    print('found: %s' % ', '.join('%d %s' % (n, what) for what, n in t.counts.items()))
    t.miscounted += self_check(t.keys, t.counts)
    for line in t.miscounted:
        print('count differs: %s' % line)
    print('left out (description, not a text): %d' % len(t.unparsed))
    for locale, key, reason in t.unparsed:
        print('  %s\t%s\t%s' % (locale, key, reason))
    for line in different:
        print('data holds another text: %s' % line)
    for line in lacking:
        print('data lacks the quoted part: %s' % line)
    if args.check:
        for line in missing:
            print('data lacks: %s' % line)
        for line in unfixed:
            print('fix list not applied: %s' % line)
        return 1 if missing or different or unfixed or lacking or t.miscounted else 0
    print('fixed %d entries' % len(unfixed))
    print('added %d entries' % added)
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
