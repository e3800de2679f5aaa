#!/usr/bin/env python3
"""Checks that scripts/check-docs.py finds what is untrue in a README and a manual page.

Usage: check_docs_test.py --checker check-docs.py --manual pelko.1.in -- CHECKER_OPTIONS...

Each case writes a small README, runs the checker on it with the options given
after "--" (the tool, the library, the headers, the compiler) and compares the
exit status and the README lines the checker names.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
import unittest

OPTIONS = None

TRUE_BLOCK = """<!-- checked -->
```
$ pelko track --app A --feature B --interface gui --time 1717181432 --report r.xml
$ pelko summary r.xml --by app
app    uses  first use            last use
A         1  2024-05-31 18:50:32  2024-05-31 18:50:32
total     1  <*>
$ pelko size r.xml
...
```
"""

C_EXAMPLE = """```c
#include <stdlib.h>
#include <pelkoAPIs.h>

int main(void) {
  PELKOInitialize(NULL);
  PELKOTerminate(NULL);
  return getenv("DO_NOT_TRACK") != NULL;  /* fails when collection is off */
}
```
"""


class Checker(unittest.TestCase):
    def check(self, readme, manual=None):
        with tempfile.TemporaryDirectory(prefix="pelko-check-docs-") as folder:
            path = os.path.join(folder, "README.md")
            with open(path, "w", encoding="utf-8") as f:
                f.write(readme)
            page = OPTIONS.manual
            if manual is not None:
                page = os.path.join(folder, "pelko.1")
                with open(page, "w", encoding="utf-8") as f:
                    f.write(manual)
            r = subprocess.run([sys.executable, OPTIONS.checker, "--readme", path, "--manual", page] + OPTIONS.rest,
                               capture_output=True, text=True, timeout=300)
            return r.returncode, r.stdout.replace(path, "README.md")

    def test_true_blocks_pass_with_wildcards(self):
        code, out = self.check("# Title\n\n" + TRUE_BLOCK)
        self.assertEqual(code, 0, out)
        self.assertIn("the README has no C examples: none checked", out)

    def test_a_wrong_line_is_named_with_what_was_shown_and_printed(self):
        wrong = TRUE_BLOCK.replace("A         1  2024", "A         2  2024")
        code, out = self.check("# Title\n\n" + wrong)
        self.assertEqual(code, 1, out)
        self.assertIn("README.md:6: the output of 'pelko summary r.xml --by app' differs from what the README shows; "
                      "first at README line 8: shown 'A         2  2024-05-31 18:50:32  2024-05-31 18:50:32', printed "
                      "'A         1  2024-05-31 18:50:32  2024-05-31 18:50:32'", out)
        self.assertRegex(out, r"  shown:\n(    \| .*\n)+  printed:\n")
        # An output the README leaves out is a difference too.
        code, out = self.check("<!-- checked -->\n```\n$ pelko size nothing.xml\n```\n")
        self.assertEqual(code, 1, out)
        self.assertIn("README.md:3: the output of 'pelko size nothing.xml' differs", out)

    def test_a_c_example_must_exit_0_also_with_collection_off(self):
        code, out = self.check("# Title\n\n" + C_EXAMPLE)
        self.assertEqual(code, 1, out)
        self.assertEqual(re.findall(r"^README.md:(\d+): (.*)$", out, re.M), [("4", "the example exits 1 under DO_NOT_TRACK=1")])
        code, out = self.check("```c\nint main(void) { return undeclared; }\n```\n")
        self.assertEqual(code, 1, out)
        self.assertIn("README.md:2: the example does not compile", out)

    def test_the_manual_must_name_every_command_and_variable(self):
        with open(OPTIONS.manual, encoding="utf-8") as f:
            page = f.read()
        cases = [(page.replace(".SS purge\n", ".SS purged\n"),
                  ["has no section (.SS) for the command 'purge'",
                   "documents a command 'purged' that 'pelko --help' does not list"]),
                 (page.replace(".B DO_NOT_TRACK\n", ".B NOT_TRACKING\n"),
                  ["does not name the environment variable DO_NOT_TRACK under ENVIRONMENT"])]
        for manual, faults in cases:
            code, out = self.check("# Title\n", manual)
            self.assertEqual(code, 1, out)
            self.assertEqual(re.findall(r"the manual page (.*)$", out, re.M), faults)


def main():
    global OPTIONS
    parser = argparse.ArgumentParser()
    parser.add_argument("--checker", required=True)
    parser.add_argument("--manual", required=True)
    parser.add_argument("rest", nargs=argparse.REMAINDER)
    OPTIONS = parser.parse_args()
    OPTIONS.rest = [a for a in OPTIONS.rest if a != "--"]
    unittest.main(module=__name__, argv=[sys.argv[0], "-v"])


if __name__ == "__main__":
    main()
