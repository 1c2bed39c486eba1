"""The forge programs' command lines: each bad one gets its exact message, the usage text and
status 2; an input that cannot be read gets status 1 without the usage text.

cbfit-train-toyset prints every error as one line with status 1.

usage: usage_test.py NAME=PROGRAM ...  (NAME: model-files, train, toyset, synth; the cases of
the programs not given are skipped)
"""
import subprocess
import sys
import tempfile

# (program, arguments, status, first line of the error output)
CASES = [
    ("model-files", [], 2, "cbfit-model-files: missing command"),
    ("model-files", ["bogus"], 2, "cbfit-model-files: unknown command 'bogus'"),
    ("model-files", ["bogus", "x"], 2, "cbfit-model-files: unexpected argument 'x'"),
    ("model-files", ["metadata", "--models"], 2, "cbfit-model-files: --models: missing value"),
    ("model-files", ["metadata", "--holdout", "h"], 2, "cbfit-model-files: missing --models"),
    ("model-files", ["metadata", "--models", "d", "--holdout", "h", "--share", "0"], 2,
     "cbfit-model-files: --share: '0' is not a positive number"),
    ("model-files", ["metadata", "--models", "d", "--holdout", "h", "--share", "2"], 2,
     "cbfit-model-files: --share: at most 1"),
    ("model-files", ["fold", "--models", "d", "--zz", "1", "--aa", "2"], 2,
     "cbfit-model-files: unknown option --aa"),
    ("model-files", ["fold", "--models", "d", "--models", "e"], 2, "cbfit-model-files: unknown option --models"),
    ("model-files", ["fold", "--models", "/nonexistent"], 1, "cbfit-model-files: /nonexistent: not a directory"),
    ("model-files", ["pca", "--basis", ","], 2, "cbfit-model-files: no file in ','"),
    ("train", [], 2, "cbfit-train: --out is required"),
    ("train", ["--out"], 2, "cbfit-train: --out: missing value (or unknown flag)"),
    ("train", ["x", "y"], 2, "cbfit-train: unknown flag x"),
    ("train", ["--out", "d", "--lc-zz", "1"], 2, "cbfit-train: unknown flag --lc-zz"),
    ("train", ["--out", "d", "--seed", "abc"], 2, "cbfit-train: --seed: not a count: abc"),
    ("train", ["--out", "d", "--seed", "-1"], 2, "cbfit-train: --seed: not a count: -1"),
    ("train", ["--out", "d", "--lc-lr", "0"], 2, "cbfit-train: --lc-lr: not a positive number: 0"),
    ("train", ["--out", "d", "--lc-act", "relu"], 2, "cbfit-train: --lc-act: expected tanh or silu, got relu"),
    ("train", ["--out", "d", "--train", "a", "--time-limit", "5"], 2,
     "cbfit-train: --time-limit needs --checkpoint-dir"),
    ("train", ["--out", "d"], 2, "cbfit-train: --train is required"),
    ("train", ["--out", "d", "--lc-loss-power", "0.5"], 2, "cbfit-train: --lc-loss-power: must be at least 1, got 0.5"),
    ("train", ["--out", "d", "--skip-lc", "--skip-pblum"], 2, "cbfit-train: --train is required"),
    ("toyset", ["--n", "3", "--out"], 1, "cbfit-train-toyset: usage: cbfit-train-toyset --n N --seed S --out FILE [--bands A,B]"),
    ("toyset", ["--n", "-1", "--out", "t.h5"], 1, "cbfit-train-toyset: --n: not a count: -1"),
    ("toyset", ["--zz", "1"], 1, "cbfit-train-toyset: unknown flag --zz"),
    ("synth", [], 2, "cbfit-synth: missing command"),
    ("synth", ["bogus"], 2, "cbfit-synth: unknown command 'bogus'"),
    ("synth", ["props", "x"], 2, "cbfit-synth: unexpected argument 'x'"),
    ("synth", ["props", "--q"], 2, "cbfit-synth: option --q needs a value"),
    ("synth", ["props", "--q", "0.5"], 2, "cbfit-synth: missing option --f"),
    ("synth", ["props", "--q", "a", "--f", "0.2"], 2, "cbfit-synth: option --q: 'a' is not a number"),
    ("synth", ["props", "--q", "0.5", "--f", "0.2", "--zz", "1", "--resume"], 2,
     "cbfit-synth: unknown option --resume"),
    ("synth", ["generate", "--n", "1", "--seed", "1", "--out", "x.h5", "--ns", "3"], 2,
     "cbfit-synth: option --ns must be an even number >= 2"),
]
HELP = [("train", ["--out", "d", "--help"]), ("train", ["-h", "--bogus"])]


def main(argv):
    programs = dict(a.split("=", 1) for a in argv[1:] if a)
    failures = 0
    with tempfile.TemporaryDirectory() as folder:
        def run(name, args):
            return subprocess.run([programs[name]] + args, capture_output=True, text=True, cwd=folder)

        for name, args, status, first_line in CASES:
            if name not in programs:
                continue
            r = run(name, args)
            lines = r.stderr.splitlines()
            got = (r.returncode, lines[0] if lines else "", len(lines) > 1 and lines[1].startswith("usage"))
            want = (status, first_line, name != "toyset" and status == 2)
            if got != want:
                failures += 1
                print(f"FAIL {name} {args}: got {got}, expected {want}")
        for name, args in HELP:
            if name not in programs:
                continue
            r = run(name, args)
            if (r.returncode, r.stderr, r.stdout.startswith("usage: cbfit-train")) != (0, "", True):
                failures += 1
                print(f"FAIL {name} {args}: the usage text on standard output with status 0 expected")
    print("failures:", failures)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
