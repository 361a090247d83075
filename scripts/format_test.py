#!/usr/bin/python3
"""scripts/format in a throw-away git repository holding the tree's
.clang-format: --check names each tracked C++ file that is not formatted and
exits 1, formatting fixes exactly those, `// clang-format off` regions and
untracked files are left alone, and an unknown option is refused."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "testing"))
from clean_signals import clean_signals  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

FORMATTED = "int* f(int a) { return nullptr; }\n"
UNFORMATTED = "int  *f(int a){return nullptr;}\n"
TABLE = ("// clang-format off\n"
         "int  table[] = {1,  2,\n"
         "                3,  4};\n"
         "// clang-format on\n")


class FormatScript(unittest.TestCase):
    def setUp(self):
        self.repo = tempfile.mkdtemp(prefix="format-test-")
        self.addCleanup(shutil.rmtree, self.repo)
        os.makedirs(os.path.join(self.repo, "scripts"))
        shutil.copy(os.path.join(ROOT, "scripts", "format"), os.path.join(self.repo, "scripts"))
        shutil.copy(os.path.join(ROOT, ".clang-format"), self.repo)
        self.files = {"a/good.cc": FORMATTED, "a/bad.cc": UNFORMATTED, "b/bad.hh": UNFORMATTED,
                      "b/table.hh": TABLE, "notes.txt": UNFORMATTED}
        for name, text in self.files.items():
            self.write(name, text)
        self.git("init", "-q")
        self.git("add", ".")
        self.write("untracked.cc", UNFORMATTED)

    def write(self, name, text):
        path = os.path.join(self.repo, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)

    def read(self, name):
        with open(os.path.join(self.repo, name)) as f:
            return f.read()

    def git(self, *args):
        subprocess.run(["git", *args], cwd=self.repo, check=True, timeout=60)

    def format(self, *args):
        return subprocess.run([os.path.join(self.repo, "scripts", "format"), *args],
                              cwd=self.repo, capture_output=True, text=True, timeout=60)

    def test_check_names_the_unformatted_files_and_changes_nothing(self):
        r = self.format("--check")
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertEqual(sorted(r.stdout.splitlines()),
                         ["not formatted: a/bad.cc", "not formatted: b/bad.hh"])
        for name, text in self.files.items():
            self.assertEqual(self.read(name), text, name)

    def test_formatting_fixes_them_and_then_the_check_passes(self):
        r = self.format()
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.read("a/bad.cc"), FORMATTED)
        self.assertEqual(self.read("b/bad.hh"), FORMATTED)
        self.assertEqual(self.read("a/good.cc"), FORMATTED)
        self.assertEqual(self.read("b/table.hh"), TABLE)
        self.assertEqual(self.read("notes.txt"), UNFORMATTED)
        self.assertEqual(self.read("untracked.cc"), UNFORMATTED)
        r = self.format("--check")
        self.assertEqual((r.returncode, r.stdout), (0, ""), r.stderr)

    def test_an_unknown_option_is_refused(self):
        r = self.format("--chek")
        self.assertEqual(r.returncode, 2)
        self.assertIn("usage", r.stderr)
        self.assertEqual(self.read("a/bad.cc"), UNFORMATTED)


if __name__ == "__main__":
    clean_signals()
    unittest.main(argv=sys.argv[:1], verbosity=2)
