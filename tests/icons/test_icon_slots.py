"""The icon-slot check over small QML fixtures."""
import pathlib
import tempfile
import unittest

import icon_slots

NAMES = {"arrow_back", "check", "refresh"}


def problems(qml):
    with tempfile.TemporaryDirectory() as root:
        pathlib.Path(root, "Page.qml").write_text(qml, encoding="utf-8")
        return icon_slots.check(root, NAMES)


def model_problems(cpp):
    with tempfile.TemporaryDirectory() as qml, tempfile.TemporaryDirectory() as models:
        pathlib.Path(models, "status_model.cpp").write_text(cpp, encoding="utf-8")
        return icon_slots.check(qml, NAMES, [models])


class IconSlotsTest(unittest.TestCase):
    def assert_found(self, cases, count, message=None):
        for name, qml in cases.items():
            with self.subTest(name):
                found = problems(qml)
                self.assertEqual(len(found), count, qml)
                for problem in found:
                    self.assertIn(message, problem)

    def test_symbols_standing_for_icons_are_refused(self):
        cases = {
            "an escaped emoji": 'Label { text: "\\ud83d\\udcac" }',
            "a code point escape": 'Label { text: "\\u{1F464}" }',
            "a raw emoji": 'Label { text: "\U0001F4AC" }',
            "a dingbat with its text selector": 'ToolButton { text: "\\u2715\\ufe0e" }',
            "a chevron chosen by direction": 'Label { text: mirrored ? "\\u2039" : "\\u203a" }',
            "an entry of a list": 'Label { text: ["\\u2699", "\\u26d1"][index] }',
            "a glyph property": 'SettingsRow { glyph: "\\ud83d\\udd12" }',
            "a symbol spaced off before a label": 'Button { text: "\\u21bb  " + label }',
            "an emoji spaced off before a label, in a branch": 'Button { text: (on ? "\\u23f9  " : "\\u25b6  ") + label }',
        }
        self.assert_found(cases, 1, "a text symbol where an icon belongs")

    def test_texts_icons_and_comments_pass(self):
        cases = {
            "an icon by name": 'ToolButton { contentItem: Icon { name: "arrow_back"; directional: true } }',
            "a translated text": "Label { text: Localization.texts.retryAction }",
            "a symbol joined to a label": 'Button { text: label + "\\u2192" }',
            "a separator inside a text": 'Label { text: "Bitchat \\u00b7 #mesh" }',
            "a direction mark": 'Label { text: "\\u200f" + summary }',
            "an ellipsis while busy": 'Button { text: busy ? "\\u2026" : label }',
            "a comment": '// draws "\\u2715" no more\nItem {}',
            "a key compared with": 'Icon { name: kind === "audio" ? "check" : "refresh" }',
        }
        self.assert_found(cases, 0)

    def test_names_the_font_lacks_are_refused(self):
        cases = {
            "an icon": 'Icon { name: "arow_back" }',
            "a branch": 'Icon { name: open ? "check" : "chek" }',
            "a button icon": 'FilledButton { iconName: "sav" }',
        }
        self.assert_found(cases, 1, "has no icon named")

    def test_the_names_file_is_read_as_the_font_package_writes_it(self):
        with tempfile.TemporaryDirectory() as root:
            path = pathlib.Path(root, "_variables.scss")
            path.write_text('$material-icons-codepoints: () !default;\n"10k": e951,\n  "arrow_back": e5c4,\n',
                            encoding="utf-8")
            self.assertEqual(icon_slots.icon_names(path), {"10k", "arrow_back"})

    def test_symbols_a_model_hands_to_the_screens_are_refused(self):
        refused = {
            "a status glyph": 'return QStringLiteral("\\u2713");',
            "a glyph in a model's map": '{QStringLiteral("icon"), QStringLiteral("\\u270E")},',
            "a raw dingbat": 'return QStringLiteral("\u2714");',
        }
        for name, cpp in refused.items():
            with self.subTest(name):
                found = model_problems(cpp)
                self.assertEqual(len(found), 1, cpp)
                self.assertIn("a text symbol handed to the screens", found[0])
        passed = {
            "an icon name": 'return QStringLiteral("done_all");',
            "a separator joined to a text": 'return header + QStringLiteral(" \\u00b7 ") + time;',
            "a direction isolate": 'return QChar(0x2066) + time + QChar(0x2069);',
            "a comment": '// was "\\u2713"\nint x;',
        }
        for name, cpp in passed.items():
            with self.subTest(name):
                self.assertEqual(model_problems(cpp), [], cpp)


if __name__ == "__main__":
    unittest.main()
