#!/usr/bin/env python3
"""What scripts/check_verdict_catches.py says of small trees, of the real tree, and of the
tree in which the end proof still took a failed computation for "not a block" and print-log a
failed open of its log for "no ACL".

Each case of the table is a small tree and its list; the check's exit status and what it
names are compared with what the case expects.
"""
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.abspath(os.path.join(HERE, "..", ".."))
CHECKER = os.path.join(REPO, "scripts", "check_verdict_catches.py")
ALLOW = os.path.join(REPO, "scripts", "verdict_catches.allow")

# The tree in which a proof of a block that could not be made (a thread, memory) was "not a
# block", and a failed look at a log's ACL was "no ACL".
BEFORE_THE_MEND = "60a5500"

ANSWERING = """bool whole(const char* p) {
   try {
      return decode(p);
   } catch (...) {
      return false;
   }
}
"""
ANSWERING_ENTRY = ("libraries/chain/src/block_log/proof.cpp\t} catch (...) { ... return false;\t"
                   "answer: REASON\n")


def entry(reason):
    return ANSWERING_ENTRY.replace("REASON", reason)


def run(root, allow):
    return subprocess.run([sys.executable, CHECKER, "--root", root, "--allow", allow], capture_output=True,
                          text=True)


class check_verdict_catches(unittest.TestCase):
    def tree(self, files, allow_text):
        root = tempfile.mkdtemp(prefix="verdict-catches-")
        self.addCleanup(lambda: subprocess.run(["rm", "-rf", root]))
        for rel, text in files.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w") as f:
                f.write(text)
        allow = os.path.join(root, "allow")
        with open(allow, "w") as f:
            f.write(allow_text)
        return run(root, allow)

    def test_small_trees(self):
        proof = "libraries/chain/src/block_log/proof.cpp"
        cases = [
            ("a broad handler that answers, unjudged", {proof: ANSWERING}, "", 1, "proof.cpp:4"),
            ("judged", {proof: ANSWERING}, entry("the caller fails on false"), 0, ""),
            ("judged without saying what the answer decides", {proof: ANSWERING},
             ANSWERING_ENTRY.replace("answer: REASON", "fine"), 1, "after 'answer:'"),
            ("judged as still to be looked at", {proof: ANSWERING}, entry("TODO"), 1,
             "not judged yet"),
            ("a stale entry", {proof: "int f() { return 1; }\n"}, entry("x"), 1,
             "names no answering handler"),
            ("one that rethrows a failure to judge",
             {proof: ANSWERING.replace("      return false;",
                                       "      jx::rethrow_failure_to_judge(\"p\");\n      return false;")}, "", 0, ""),
            ("one that throws again", {proof: ANSWERING.replace("return false;", "throw;")}, "", 0, ""),
            ("a catch of std::exception that answers",
             {proof: ANSWERING.replace("catch (...)", "catch (const std::exception& e)")}, "", 1, "proof.cpp:4"),
            ("a catch of std::bad_alloc that answers",
             {proof: ANSWERING.replace("catch (...)", "catch (const std::bad_alloc&)")}, "", 1, "proof.cpp:4"),
            ("a narrow catch (a verdict of the decoder's own)",
             {proof: ANSWERING.replace("catch (...)", "catch (const block_log_exception&)")}, "", 0, ""),
            ("a handler that answers nothing", {proof: ANSWERING.replace("return false;", "return;")}, "", 0, ""),
            ("in a comment or a string",
             {proof: "// } catch (...) { return false; }\nconst char* t = \"catch (...) { return 1; }\";\n"}, "", 0,
             ""),
            ("in a folder that judges nothing", {"libraries/other/src/proof.cpp": ANSWERING}, "", 0, ""),
            ("in the tool's actions", {"programs/brivon-util/actions/look.cpp": ANSWERING}, "", 1, "look.cpp:4"),
            ("in the library's io", {"libraries/libjx/src/io/look.cpp": ANSWERING}, "", 1, "look.cpp:4"),
        ]
        for name, files, allow, status, said in cases:
            with self.subTest(name):
                r = self.tree(files, allow)
                self.assertEqual(r.returncode, status, r.stdout + r.stderr)
                self.assertIn(said, r.stderr)

    def test_the_real_tree_is_judged(self):
        r = run(REPO, ALLOW)
        self.assertEqual(r.returncode, 0, r.stderr)

    def test_the_tree_before_the_mend_is_refused(self):
        # The tree of that commit, as git holds it; skipped in a copy without its history.
        files = {}
        for rel in ("libraries/chain/src/block_log/block_log_torn_tail.cpp", "programs/brivon-util/actions/print_log.cpp"):
            shown = subprocess.run(["git", "-C", REPO, "show", BEFORE_THE_MEND + ":" + rel], capture_output=True,
                                   text=True)
            if shown.returncode != 0:
                self.skipTest("the history of the tree is not at hand")
            files[rel] = shown.stdout
        with open(ALLOW) as f:
            allow = f.read()
        r = self.tree(files, allow)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn("block_log_torn_tail.cpp", r.stderr)
        self.assertIn("return std::nullopt;", r.stderr)
        self.assertIn("print_log.cpp", r.stderr)
        self.assertIn("return {};", r.stderr)


if __name__ == "__main__":
    unittest.main()
