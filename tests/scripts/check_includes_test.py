#!/usr/bin/env python3
"""scripts/check_includes on a small tree of layers: what it lets pass, what it refuses."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "check_includes")

# A tree that keeps the rules: each folder includes what its library lists.
FILES = {
    "kelp/base/result.h": "",
    "kelp/internal/low/low.h": '#include "kelp/base/result.h"\n',
    "kelp/internal/high/high.h": '#include "kelp/internal/low/low.h"\n',
    "kelp/internal/high/high.cc": '#include "kelp/internal/high/high.h"\n#include <vector>\n',
    "kelp/api/api.h": "#include <string>\n",
    "kelp/api/api.cc": '#include "kelp/api/api.h"\n#include "kelp/internal/high/high.h"\n',
    "src/db/store.cc": '#include "kelp/api/api.h"\n#include "kelp/base/result.h"\n',
}
LAYERS = """\
# name folder deps
kelp_base kelp/base
low kelp/internal/low kelp_base
high kelp/internal/high low
kelp_api kelp/api high
ko_db src/db kelp_api kelp_base
"""


def run(files, layers):
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), "w", encoding="utf-8") as f:
                f.write(text)
        layers_path = os.path.join(root, "layers.txt")
        with open(layers_path, "w", encoding="utf-8") as f:
            f.write(layers)
        p = subprocess.run([sys.executable, CHECK, layers_path, root], capture_output=True, text=True)
        return p.returncode, p.stderr


class CheckIncludesTest(unittest.TestCase):
    def test_cases(self):
        cases = [
            ("the tree as it is", {}, LAYERS, None),
            ("an upward include", {"kelp/internal/low/low.h": '#include "kelp/internal/high/high.h"\n'}, LAYERS,
             "kelp/internal/low/low.h:1: includes kelp/internal/high/high.h"),
            ("a folder reached only through another library",
             {"src/db/store.cc": '#include "kelp/internal/low/low.h"\n'}, LAYERS,
             "src/db/store.cc:1: includes kelp/internal/low/low.h"),
            ("the app declaring an engine folder", {}, LAYERS.replace("ko_db src/db kelp_api", "ko_db src/db high"),
             "src/ may reach kelp/ only through"),
            ("a dependency declared after its user", {}, LAYERS.replace("low kelp/internal/low kelp_base",
                                                                       "low kelp/internal/low high"),
             "low depends on high, which is not declared before it"),
            ("a public header including the internals",
             {"kelp/api/api.h": '#include "kelp/internal/high/high.h"\n'}, LAYERS,
             "kelp/api/api.h:1: includes kelp/internal/high/high.h: the headers of kelp/api/ may not include"),
            ("a folder that is no library", {"kelp/internal/stray/stray.h": ""}, LAYERS,
             "kelp/internal/stray/: sources in a folder that is no library"),
            ("an include of a folder that is no library", {"kelp/api/api.h": '#include "kelp/nowhere/x.h"\n'},
             LAYERS, "kelp/nowhere/ is a folder that is no library"),
        ]
        for name, edits, layers, want in cases:
            with self.subTest(name):
                code, err = run({**FILES, **edits}, layers)
                if want is None:
                    self.assertEqual(code, 0, err)
                else:
                    self.assertEqual(code, 1, err)
                    self.assertIn(want, err)


if __name__ == "__main__":
    unittest.main()
