#!/usr/bin/env python3
"""Lists classes, structs and unions defined at namespace scope in more than one place.

Two definitions of one fully qualified name linked into one program break the one-definition rule:
the linker keeps either, silently. This reads the C++ sources under the given folders and keys every
namespace-scope definition by its qualified name. Left out, as legal: forward declarations, nested
classes, definitions inside an anonymous namespace (file-local), the branches of one #if in one file,
and the platform files x_linux.cpp and x_windows.cpp, of which a build compiles one set only.

Exit status: 0 when every name is defined once, 1 when some is defined twice (they are listed),
2 when a file cannot be read as C++ (its braces do not balance).
"""

import argparse
import fnmatch
import os
import re
import sys
from collections import defaultdict

SOURCE_SUFFIXES = ('.h', '.hpp', '.cpp', '.cc', '.cxx')
# The build compiles the files of one platform only (cmake/WendlSources.cmake).
PLATFORMS = {'linux': re.compile(r'_windows\.cpp$'), 'windows': re.compile(r'_linux\.cpp$')}
CLASS_KEYS = {'class', 'struct', 'union'}
# Words that may stand before a class key in a definition's head.
HEAD_WORDS = {'typedef', 'static', 'inline', 'constexpr', 'const', 'export'}
MACRO = re.compile(r'[A-Z][A-Z0-9_]*$')
IDENT = re.compile(r'[A-Za-z_]\w*$')


class SourceError(Exception):
    pass


_TOKEN = re.compile(r'''
      (?P<space>\s+)
    | (?P<comment>//[^\n]*|/\*.*?\*/)
    | (?P<raw>(?:u8|u|U|L)?R"(?P<delim>[^()\\\s"]{0,16})\()
    | (?P<string>(?:u8|u|U|L)?"(?:\\.|[^"\\\n])*")
    | (?P<number>\.?[0-9](?:'?[0-9A-Za-z_]|[eEpP][+-]|\.)*)
    | (?P<char>(?:u8|u|U|L)?'(?:\\.|[^'\\\n])+')
    | (?P<ident>[A-Za-z_]\w*)
    | (?P<scope>::)
    | (?P<punct>.)
''', re.S | re.X)

_DIRECTIVE = re.compile(r'[ \t]*#')


def tokens(text):
    """Yields (token, line, conditional branches) for the code of one file. Comments, literals and
    preprocessor lines are not tokens; every string literal becomes '""'. The branches are the
    (#if id, branch number) pairs the token lies in; `#if 0` code is left out."""
    pos, line = 0, 1
    at_line_start = True
    branches = []  # [if id, branch number, dead]
    next_if = 0
    while pos < len(text):
        if at_line_start:
            m = _DIRECTIVE.match(text, pos)
            if m:
                end = pos
                while True:
                    end = text.find('\n', end)
                    if end < 0:
                        end = len(text)
                        break
                    if text[end - 1] != '\\':
                        break
                    end += 1
                directive = text[m.end():end].strip()
                word = re.match(r'\w*', directive).group(0)
                if word in ('if', 'ifdef', 'ifndef'):
                    next_if += 1
                    branches.append([next_if, 0, re.fullmatch(r'if\s+0\b.*', directive) is not None])
                elif word in ('elif', 'else') and branches:
                    branches[-1][1] += 1
                    branches[-1][2] = False
                elif word == 'endif' and branches:
                    branches.pop()
                line += text.count('\n', pos, end)
                pos = end
                continue
        m = _TOKEN.match(text, pos)
        kind = m.lastgroup
        value = m.group(0)
        if kind == 'raw':
            close = text.find(')' + m.group('delim') + '"', m.end())
            if close < 0:
                raise SourceError('unterminated raw string literal on line %d' % line)
            value = text[pos:close + len(m.group('delim')) + 2]
            kind = 'string'
        start_line = line
        line += value.count('\n')
        pos += len(value)
        if kind in ('space', 'comment'):
            if '\n' in value:
                at_line_start = True
            continue
        at_line_start = False
        if any(dead for _, _, dead in branches):
            continue
        token = '""' if kind == 'string' else value
        yield token, start_line, tuple((b[0], b[1]) for b in branches)


def _skip_group(head, i, open_, close):
    """The index after the balanced group that opens at head[i]; within template arguments,
    brackets in parentheses do not count."""
    depth = 0
    parens = 0
    while i < len(head):
        t = head[i]
        if open_ == '<' and t in ('(', '['):
            parens += 1
        elif open_ == '<' and t in (')', ']'):
            parens -= 1
        elif parens:
            pass
        elif t == open_:
            depth += 1
        elif t == close:
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    return None


def _strip_attributes(head):
    out, i = [], 0
    while i < len(head):
        t = head[i]
        if t == '[' and i + 1 < len(head) and head[i + 1] == '[':
            i = _skip_group(head, i, '[', ']')
        elif t in ('alignas', '__attribute__', '__declspec') and i + 1 < len(head) and head[i + 1] == '(':
            i = _skip_group(head, i + 1, '(', ')')
        else:
            out.append(t)
            i += 1
            continue
        if i is None:
            return None
    return out


def class_head(head):
    """The name a class definition's head defines ('' when anonymous), or None when the head does
    not open a class definition."""
    head = _strip_attributes(head)
    if not head:
        return None
    i = 0
    # What may come before the class key: template parameter lists, a few specifiers, macros.
    while i < len(head) and head[i] not in CLASS_KEYS:
        t = head[i]
        if t == 'template' and i + 1 < len(head) and head[i + 1] == '<':
            i = _skip_group(head, i + 1, '<', '>')
        elif t in HEAD_WORDS:
            i += 1
        elif MACRO.match(t):
            i += 1
            if i < len(head) and head[i] == '(':
                i = _skip_group(head, i, '(', ')')
        else:
            return None
        if i is None:
            return None
    if i >= len(head):
        return None
    rest = head[i + 1:]
    # The base clause, if any, starts at the first colon outside template arguments.
    depth = 0
    for j, t in enumerate(rest):
        if t == '<':
            depth += 1
        elif t == '>':
            depth -= 1
        elif t == ':' and depth == 0:
            rest = rest[:j]
            break
    if rest and rest[-1] in ('final', 'sealed'):
        rest = rest[:-1]
    # Template arguments of a specialisation belong to the name.
    args = ''
    if rest and rest[-1] == '>':
        depth = 0
        for j in range(len(rest) - 1, -1, -1):
            if rest[j] == '>':
                depth += 1
            elif rest[j] == '<':
                depth -= 1
                if depth == 0:
                    args = ''.join(rest[j:])
                    rest = rest[:j]
                    break
        else:
            return None
    # A qualified id: name (:: name)*, after export macros.
    j = len(rest)
    while j > 0 and IDENT.match(rest[j - 1]):
        j -= 1
        if j > 0 and rest[j - 1] == '::':
            j -= 1
        else:
            break
    name = ''.join(rest[j:])
    if any(not MACRO.match(t) for t in rest[:j]):
        return None
    if not name:
        return '' if not args else None
    if name.startswith('::'):
        name = name[2:]
    return name + args


def definitions(path, text):
    """Yields (qualified name, line, branches) for each namespace-scope class definition."""
    # Each open brace's scope: ('namespace', [names]) with None for an anonymous one, ('extern',),
    # or ('other',) for a class, function, enum or initialiser body.
    scopes = []
    head = []
    head_line = None
    head_branches = ()
    for token, line, branches in tokens(text):
        if token == '{':
            at_namespace = all(s[0] != 'other' for s in scopes)
            scope = ('other',)
            if at_namespace:
                start = 1 if head[:1] == ['inline'] else 0
                if head[start:start + 1] == ['namespace']:
                    names = [t for t in head[start + 1:] if t not in ('::', 'inline')]
                    names = [t for t in names if IDENT.match(t)] or [None]
                    scope = ('namespace', names)
                elif head[:2] == ['extern', '""']:
                    scope = ('extern',)
                else:
                    name = class_head(head)
                    enclosing = [n for s in scopes if s[0] == 'namespace' for n in s[1]]
                    if name and None not in enclosing:
                        yield '::'.join(enclosing + [name]), head_line, head_branches
            scopes.append(scope)
            head = []
        elif token == '}':
            if not scopes:
                raise SourceError('unbalanced "}" on line %d' % line)
            scopes.pop()
            head = []
        elif token == ';':
            head = []
        else:
            if not head:
                head_line, head_branches = line, branches
            head.append(token)
    if scopes:
        raise SourceError('%d unclosed "{" at the end' % len(scopes))


def exclusive(a, b):
    """Whether two places of one file lie in different branches of one #if."""
    ids_a = dict(a)
    return any(i in ids_a and ids_a[i] != n for i, n in b)


def source_files(roots, excludes):
    for root in roots:
        for folder, subfolders, files in os.walk(root):
            subfolders.sort()
            for name in sorted(files):
                path = os.path.join(folder, name)
                relative = os.path.relpath(path, root).replace(os.sep, '/')
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                if any(fnmatch.fnmatch(relative, pattern) for pattern in excludes):
                    continue
                yield path


def duplicates(paths):
    """{name: [(path, line)]} for every name defined in more than one place."""
    places = defaultdict(list)
    for path in paths:
        with open(path, encoding='utf-8') as f:
            text = f.read()
        try:
            for name, line, branches in definitions(path, text):
                places[name].append((path, line, branches))
        except SourceError as error:
            raise SourceError('%s: %s' % (path, error)) from None
    found = {}
    for name, where in places.items():
        for platform, other in PLATFORMS.items():
            seen = [p for p in where if not other.search(p[0])]
            clash = any(a[0] != b[0] or not exclusive(a[2], b[2])
                        for k, a in enumerate(seen) for b in seen[k + 1:])
            if clash:
                found[name] = sorted({(p, l) for p, l, _ in seen})
                break
    return found


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    parser.add_argument('roots', nargs='+', help='folders of C++ sources')
    parser.add_argument('--exclude', action='append', default=[], metavar='GLOB',
                        help='paths relative to their root to leave out, e.g. "testing/*"')
    args = parser.parse_args(argv)
    try:
        found = duplicates(source_files(args.roots, args.exclude))
    except (SourceError, OSError, UnicodeDecodeError) as error:
        print('cannot read the sources: %s' % error, file=sys.stderr)
        return 2
    for name in sorted(found):
        print('%s is defined %d times:' % (name, len(found[name])))
        for path, line in found[name]:
            print('  %s:%d' % (path, line))
    if found:
        print('%d names defined more than once' % len(found))
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
