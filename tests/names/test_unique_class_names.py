import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, 'unique_class_names.py')
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # nothing written into the source tree

import unique_class_names  # noqa: E402


def check(*args):
    return subprocess.run([sys.executable, SCRIPT, *args], capture_output=True, text=True)


def names(code):
    return [name for name, _, _ in unique_class_names.definitions('snippet.h', code)]


class NamesakesFixture(unittest.TestCase):
    def test_lists_each_namesake_with_both_places_and_fails(self):
        fixture = os.path.join(HERE, 'fixture', 'namesakes')
        result = check(fixture)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        listed = [line.split(' is defined')[0] for line in result.stdout.splitlines() if ' is defined ' in line]
        # Nested, function-local, file-local, forward-declared, platform, #if-branch and commented
        # namesakes are not listed.
        self.assertEqual(listed, ['app::Pairing', 'app::inner::Twin', 'std::hash<app::Key>'])
        self.assertIn(os.path.join(fixture, 'pairing.h') + ':10', result.stdout)
        self.assertIn(os.path.join(fixture, 'pairing_session.cpp') + ':6', result.stdout)

    def test_an_excluded_file_takes_its_namesake_out(self):
        fixture = os.path.join(HERE, 'fixture', 'namesakes')
        result = check(fixture, '--exclude', 'pairing_session.cpp', '--exclude', 'twins.cpp')
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(result.stdout, '')


class Definitions(unittest.TestCase):
    def test_heads(self):
        cases = [
            ('class Plain {};', ['Plain']),
            ('namespace a { struct S final : B<C::D>, public E {}; }', ['a::S']),
            ('namespace a::b { template<class T, int N = (1 > 2)> class T2 {}; }', ['a::b::T2']),
            ('namespace a { template<> struct Spec<int, B<c>> {}; }', ['a::Spec<int,B<c>>']),
            ('struct alignas(8) [[nodiscard]] EXPORT_MACRO Aligned {};', ['Aligned']),
            ('Q_DECLARE_METATYPE(a::X)\nclass AfterMacro {};', ['AfterMacro']),
            ('typedef struct Tagged { int x; } Alias;', ['Tagged']),
            ('namespace a { struct Outer::Inner {}; }', ['a::Outer::Inner']),
            ('extern "C" { struct C {}; }', ['C']),
            ('union U { int i; float f; };', ['U']),
            # Not definitions at namespace scope.
            ('class Forward; struct Forward2;', []),
            ('typedef struct { int x; } Anonymous;', []),
            ('enum class E { a }; enum struct F : int { b };', []),
            ('struct S s = {1};', []),
            ('struct S *make() { return nullptr; }', []),
            ('template<class T> void f(T) { struct Local {}; }', []),
            ('namespace { struct Hidden {}; } namespace a { namespace { class Hidden2 {}; } }', []),
            ('struct Outer { struct Nested {}; class Nested2 { struct Deep {}; }; };', ['Outer']),
            ('auto f = [] { struct InLambda {}; };', []),
            ("const char c = '{'; const char *s = \"{\"; int n = 1'000;\nstruct After {};", ['After']),
        ]
        for code, expected in cases:
            with self.subTest(code=code):
                self.assertEqual(names(code), expected)

    def test_unbalanced_braces_are_an_error(self):
        with tempfile.TemporaryDirectory() as folder:
            with open(os.path.join(folder, 'broken.h'), 'w', encoding='utf-8') as f:
                f.write('namespace a {\nstruct S {};\n')
            result = check(folder)
            self.assertEqual(result.returncode, 2)
            self.assertIn('broken.h', result.stderr)


if __name__ == '__main__':
    unittest.main()
