#!/usr/bin/env python3
"""Fails on text symbols drawn where the screens show an icon, and on icon names the icon font lacks.

An icon slot is a QML value made only of a string literal (alone, or as a branch of a condition,
an entry of a list or a map) that holds nothing but symbol or emoji characters: such a literal
draws an icon out of whatever font holds the character. Icons come from the Icon component
instead, whose `name` must be one of the icon font's names. A symbol spaced off as a prefix for a
label (`"\u26a0  " + label`) is such an icon too; one joined to a label with `+` and no space is
part of that label's text.

The C++ of the screens' models hands its values to those slots: a literal of symbols there (a
status glyph in a model's data) is refused the same way; its icons go by their names.

Usage: icon_slots.py QML_ROOT ICON_NAMES_FILE [MODEL_ROOT...]
ICON_NAMES_FILE is the font's codepoint list (`"name": hex` lines, as the font package ships);
each MODEL_ROOT is a folder of C++ sources (.cpp, .h) whose literals reach the QML.
"""
import pathlib
import re
import sys
import unicodedata

LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"' + "|" + r"'((?:[^'\\\n]|\\.)*)'")
# Characters that join or select the presentation of a symbol, and spacing.
JOINERS = {"\u200d", "\ufe0e", "\ufe0f", "\u20e0", " ", "\u00a0"}
# Punctuation that the screens used as chevrons.
SYMBOL_PUNCTUATION = {"\u2039", "\u203a"}
ASCII_OPERATORS = set("+-<>=|~^")
ICON_NAME = re.compile(r"\bIcon\s*\{[^}]*?\bname\s*:\s*([^;\n}]*)|\b(?:iconName|glyph)\s*:\s*([^;\n}]*)", re.S)
NAME_LINE = re.compile(r'^\s*"([a-z0-9_]+)"\s*:\s*[0-9a-fA-F]+', re.M)


def decode(literal):
    # A code point escape ("\u{1F464}") first, then the four-digit ones.
    literal = re.sub(r"\\u\{([0-9a-fA-F]{1,6})\}", lambda m: chr(int(m.group(1), 16)), literal)
    text = re.sub(r"\\u([0-9a-fA-F]{4})", lambda m: chr(int(m.group(1), 16)), literal)
    # Join UTF-16 surrogate pairs written as two escapes.
    return text.encode("utf-16", "surrogatepass").decode("utf-16")


def is_symbol(ch):
    if ch in SYMBOL_PUNCTUATION:
        return True
    if ch in ASCII_OPERATORS:
        return False
    return unicodedata.category(ch) in ("So", "Sm")


def symbol_only(literal):
    text = decode(literal)
    core = [c for c in text if c not in JOINERS]
    return bool(core) and all(is_symbol(c) for c in core)


def strip_comment(line):
    out, quote, i = [], None, 0
    while i < len(line):
        c = line[i]
        if quote:
            out.append(c)
            if c == "\\" and i + 1 < len(line):
                out.append(line[i + 1])
                i += 1
            elif c == quote:
                quote = None
        elif c in "\"'":
            quote = c
            out.append(c)
        elif line.startswith("//", i):
            break
        else:
            out.append(c)
        i += 1
    return "".join(out)


def symbol_slots(source):
    """(line number, text) of every literal that holds only symbols."""
    found = []
    for number, line in enumerate(source.splitlines(), 1):
        code = strip_comment(line)
        for match in LITERAL.finditer(code):
            literal = match.group(1) if match.group(1) is not None else match.group(2)
            before = code[: match.start()].rstrip().rstrip("(").rstrip()
            after = code[match.end():].lstrip().lstrip(")").lstrip()
            text = decode(literal)
            prefix = text != text.rstrip() and text == text.lstrip()
            joined = not prefix and (text != text.strip() or before.endswith("+") or after.startswith("+"))
            if not joined and symbol_only(literal):
                found.append((number, line.strip()))
                break
    return found


def unknown_icon_names(source, names):
    found = []
    for match in ICON_NAME.finditer(source):
        line_start = source.rfind("\n", 0, match.start()) + 1
        if re.search(r"\bproperty\s+\w+\s*$", source[line_start: match.start()]):
            continue  # a declaration of the caller's own, not an icon
        expression = match.group(1) if match.group(1) is not None else match.group(2)
        for literal in LITERAL.finditer(expression):
            name = literal.group(1) or literal.group(2)
            # A literal compared with is a key, not a name.
            compared = expression[: literal.start()].rstrip().endswith(("==", "!=")) or expression[
                literal.end():].lstrip().startswith(("==", "!="))
            if name and not compared and not symbol_only(name) and name not in names:
                found.append((source.count("\n", 0, match.start()) + 1, name))
    return found


def icon_names(path):
    return set(NAME_LINE.findall(pathlib.Path(path).read_text(encoding="utf-8")))


def check(root, names, model_roots=()):
    problems = []
    for model_root in model_roots:
        for path in sorted(p for p in pathlib.Path(model_root).rglob("*") if p.suffix in (".cpp", ".h")):
            for number, text in symbol_slots(path.read_text(encoding="utf-8")):
                problems.append(f"{path}:{number}: a text symbol handed to the screens where an icon belongs: {text}")
    for path in sorted(pathlib.Path(root).rglob("*.qml")):
        source = path.read_text(encoding="utf-8")
        for number, text in symbol_slots(source):
            problems.append(f"{path}:{number}: a text symbol where an icon belongs: {text}")
        for number, name in unknown_icon_names(source, names):
            problems.append(f"{path}:{number}: the icon font has no icon named \"{name}\"")
    return problems


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    problems = check(argv[1], icon_names(argv[2]), argv[3:])
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
