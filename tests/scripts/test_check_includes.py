"""The include check: passes on the repository, fails naming file and line on a breach."""
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = ROOT / "scripts" / "check_includes.py"


def run(root):
    done = subprocess.run([sys.executable, str(SCRIPT), str(root)], capture_output=True, text=True)
    return done.returncode, done.stderr


class RepositoryCopy(unittest.TestCase):
    """A copy of src/ to break on purpose."""

    def setUp(self):
        self.root = pathlib.Path(tempfile.mkdtemp(prefix="zarvo-include-check-"))
        self.addCleanup(shutil.rmtree, self.root)
        shutil.copytree(ROOT / "src", self.root / "src")

    def add_line(self, relative, text, after_line):
        path = self.root / relative
        lines = path.read_text(encoding="utf-8").splitlines(keepends=True)
        lines.insert(after_line, text + "\n")
        path.write_text("".join(lines), encoding="utf-8")

    def edit_cmake(self, old, new):
        """Replaces text of the module lines; returns the line number of the edit."""
        line = self.cmake_line(old)
        path = self.root / "src" / "CMakeLists.txt"
        text = path.read_text(encoding="utf-8")
        self.assertIn(old, text)
        path.write_text(text.replace(old, new), encoding="utf-8")
        return line

    def cmake_line(self, needle):
        text = (self.root / "src" / "CMakeLists.txt").read_text(encoding="utf-8")
        return text[: text.index(needle)].count("\n") + 1

    def test_the_repository_passes(self):
        code, err = run(ROOT)
        self.assertEqual(code, 0, err)

    def test_forbidden_includes_fail_naming_file_and_line(self):
        cases = [
            # (file, header, the target named in the message)
            ("src/pages/render.cpp", "db/database.hpp", "zarvo_pages does not link zarvo_db"),
            ("src/http/router.cpp", "tmpl/template.hpp", "zarvo_http does not link zarvo_tmpl"),
            ("src/auth/session.hpp", "pages/render.hpp", "zarvo_auth does not link zarvo_pages"),
            ("src/base/text.cpp", "http/request.hpp", "zarvo_base does not link zarvo_http"),
            # Seen through pages' own link line, but not linked by pagedata itself.
            ("src/pagedata/loaders.cpp", "auth/session.hpp", "zarvo_pagedata does not link zarvo_auth"),
            ("src/main.cpp", "tmpl/template.hpp", "zarvo-web does not link zarvo_tmpl"),
        ]
        for relative, header, message in cases:
            with self.subTest(relative=relative, header=header):
                self.setUp()
                self.add_line(relative, f'#include "{header}"', 1)
                code, err = run(self.root)
                self.assertEqual(code, 1, err)
                self.assertIn(f'{relative}:2: includes "{header}", but {message}', err)

    def test_angle_bracket_includes_count_too(self):
        self.add_line("src/pages/thai_format.cpp", "#include <db/kinds.hpp>", 1)
        code, err = run(self.root)
        self.assertEqual(code, 1, err)
        self.assertIn('src/pages/thai_format.cpp:2: includes "db/kinds.hpp", but zarvo_pages does not link zarvo_db', err)

    def test_linking_against_the_arrows_fails_even_when_the_include_matches(self):
        line = "zarvo_module(pages DEPS fmt::fmt"
        number = self.edit_cmake(line, "zarvo_module(pages DEPS zarvo_db fmt::fmt")
        self.add_line("src/pages/render.cpp", '#include "db/database.hpp"', 1)
        code, err = run(self.root)
        self.assertEqual(code, 1, err)
        self.assertIn(f"src/CMakeLists.txt:{number}: zarvo_pages links zarvo_db, which the module arrows do not allow", err)
        self.assertNotIn("render.cpp", err)

    def test_a_platform_library_linking_a_dealership_module_fails(self):
        line = "zarvo_module(http DEPS fmt::fmt"
        number = self.edit_cmake(line, "zarvo_module(http DEPS zarvo_auth fmt::fmt")
        self.add_line("src/http/router.cpp", '#include "auth/session.hpp"', 1)
        code, err = run(self.root)
        self.assertEqual(code, 1, err)
        self.assertIn(f"src/CMakeLists.txt:{number}: zarvo_http links zarvo_auth, which the module arrows do not allow", err)

    def test_a_link_no_source_uses_fails(self):
        line = "zarvo_module(content DEPS"
        number = self.edit_cmake(line, "zarvo_module(content DEPS zarvo_tmpl")
        code, err = run(self.root)
        self.assertEqual(code, 1, err)
        self.assertIn(f"src/CMakeLists.txt:{number}: zarvo_content links zarvo_tmpl, but none of its sources includes it", err)

    def test_a_folder_without_a_module_line_fails(self):
        (self.root / "src" / "extra").mkdir()
        (self.root / "src" / "extra" / "x.cpp").write_text('#include "base/log.hpp"\n', encoding="utf-8")
        code, err = run(self.root)
        self.assertEqual(code, 1, err)
        self.assertIn("src/extra: a folder of sources without a zarvo_module line", err)


if __name__ == "__main__":
    unittest.main()
