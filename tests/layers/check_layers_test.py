"""The layer checker on small trees: each breaks the rule in one way, and the fault line says where."""
import contextlib
import io
import json
import pathlib
import tempfile
import unittest

import check_layers

LAYERS = [["util"], ["parameters"], ["fitting/sampler"], ["fitting"], ["plotting"], ["app", "prepare"]]
LIBRARIES = [
    {"name": "cbfit_util", "folder": "util", "links": []},
    {"name": "cbfit_parameters", "folder": "parameters", "links": ["cbfit_util"]},
    {"name": "cbfit_sampler", "folder": "fitting/sampler", "links": ["cbfit_util", "hdf5::hdf5"]},
    {"name": "cbfit_fitting", "folder": "fitting", "links": ["cbfit_sampler", "cbfit_parameters", "cbfit_warnings"]},
    {"name": "cbfit_plotting", "folder": "plotting", "links": ["cbfit_parameters"]},
    {"name": "cbfit_app", "folder": "app", "links": ["cbfit_plotting", "cbfit_fitting"]},
    {"name": "cbfit_prepare", "folder": "prepare", "links": ["cbfit_plotting"]},
]
# A tree that keeps the rule: includes of the own folder, of lower layers (through other libraries
# too), of non-layer folders, and system headers.
CLEAN = {
    "src/util/errors.h": "#include <string>\n",
    "src/parameters/layout.h": '#include "util/errors.h"\n',
    "src/fitting/sampler/store.h": '#include "util/errors.h"\n',
    "src/fitting/two_stage.cpp": '#include "fitting/two_stage.h"\n#include "fitting/sampler/store.h"\n'
                                 '#include "parameters/layout.h"\n',
    "src/plotting/figure.cpp": '#include "parameters/layout.h"\n#include "util/errors.h"\n',
    "src/app/run.cpp": '#include "fitting/two_stage.h"\n#include "plotting/figure.h"\n',
    "src/prepare/main.cpp": '#  include "plotting/figure.h"\n#include "support/x.h"\n',
    "forge/synth/synth.cpp": '#include "parameters/model_contract.h"\n#include "synth.h"\n',
    "bench/fitting/fit_bench.cpp": '#include "fitting/two_stage.h"\n#include "support/problem.h"\n',
    "bench/support/problem.h": '#include "app/run.h"\n',
}
ORDER = "util -> parameters -> fitting/sampler -> fitting -> plotting -> app | prepare"


def run_checker(files, libraries=LIBRARIES):
    with tempfile.TemporaryDirectory() as tmp:
        root = pathlib.Path(tmp)
        for name, text in files.items():
            path = root / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        rule = root / "layer_rule.json"
        rule.write_text(json.dumps({"source_dir": str(root), "layers": LAYERS, "forge_layer": "parameters",
                                    "libraries": libraries}))
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            status = check_layers.main(["check_layers.py", str(rule)])
        return status, out.getvalue().splitlines()


class CheckLayersTest(unittest.TestCase):
    def test_a_tree_that_keeps_the_rule_passes(self):
        status, lines = run_checker(CLEAN)
        self.assertEqual(status, 0)
        self.assertEqual(lines, [f"layers: 10 files, 13 includes of layer folders, in the order {ORDER}: all in order"])

    def test_each_break_of_the_include_order_is_one_fault_line(self):
        cases = [
            ("src/parameters/ranges.h", 'int x;\n#include "fitting/two_stage.h"\n',
             'src/parameters/ranges.h:2: #include "fitting/two_stage.h" reaches up from parameters to fitting'),
            ("src/fitting/sampler/move.cpp", '#include "fitting/stats.h"\n',
             'src/fitting/sampler/move.cpp:1: #include "fitting/stats.h" reaches up from fitting/sampler to fitting'),
            ("src/util/text.cpp", '#include <vector>\n#include <fitting/stats.h>\n',
             'src/util/text.cpp:2: #include <fitting/stats.h> reaches up from util to fitting'),
            ("src/app/entry.cpp", '#include "prepare/options.h"\n',
             'src/app/entry.cpp:1: #include "prepare/options.h" reaches sideways from app to prepare'),
            ("forge/train/mlp.cpp", '#include "fitting/stats.h"\n',
             'forge/train/mlp.cpp:1: #include "fitting/stats.h" reaches up from the forge (which builds on '
             'parameters) to fitting'),
            ("bench/plotting/figures_bench.cpp", '#include "app/run.h"\n',
             'bench/plotting/figures_bench.cpp:1: #include "app/run.h" reaches up from plotting to app'),
        ]
        for name, text, fault in cases:
            with self.subTest(name=name):
                status, lines = run_checker({**CLEAN, name: text})
                self.assertEqual(status, 1)
                self.assertEqual(lines, [fault, f"layers: 1 fault against the layer order {ORDER} "
                                                "(CBFIT_LAYERS in src/CMakeLists.txt)"])

    def test_a_source_folder_outside_the_order_is_a_fault(self):
        status, lines = run_checker({**CLEAN, "src/extras/a.cpp": "", "src/extras/b.h": ""})
        self.assertEqual(status, 1)
        self.assertEqual(lines[0], "src/extras holds sources but is not a layer (add it to CBFIT_LAYERS in "
                                   "src/CMakeLists.txt)")
        self.assertEqual(len(lines), 2)

    def test_links_follow_the_includes(self):
        cases = [
            # plotting links fitting although it includes nothing from it
            ({"name": "cbfit_plotting", "folder": "plotting", "links": ["cbfit_parameters", "cbfit_fitting"]},
             "cbfit_plotting links cbfit_fitting, but nothing in src/plotting includes from fitting/"),
            # fitting includes from the sampler but reaches no sampler library
            ({"name": "cbfit_fitting", "folder": "fitting", "links": ["cbfit_parameters"]},
             "src/fitting includes from fitting/sampler/ (src/fitting/two_stage.cpp:2), but no library of fitting "
             "links a library of fitting/sampler, directly or through others"),
        ]
        for replacement, fault in cases:
            with self.subTest(fault=fault):
                libraries = [replacement if lib["name"] == replacement["name"] else lib for lib in LIBRARIES]
                status, lines = run_checker(CLEAN, libraries)
                self.assertEqual(status, 1)
                self.assertEqual(lines[0], fault)
                self.assertEqual(len(lines), 2)


if __name__ == "__main__":
    unittest.main()
