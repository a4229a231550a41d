"""The generated bash completion, driven the way bash drives it."""

import os
import subprocess
import unittest

COMPLETION = os.environ.get("LUMOCLI_COMPLETION", "")

# Sources the script, finds the function it registered for lumocli, runs it
# on the words given as arguments (the last one is under the cursor) and
# prints the registration, the options the function set with compopt (a stand-
# in records them: the real one works only while bash is completing), then
# each candidate ended by a NUL byte.
DRIVER = r'''
source "$0" || exit 10
registration=$(complete -p lumocli) || exit 11
printf '%s\n' "$registration"
compopt() { options+="$*;"; }
options=
fn=${registration#*-F }
fn=${fn%% *}
COMP_WORDS=("$@")
COMP_CWORD=$(($# - 1))
COMP_LINE="$*"
COMP_POINT=${#COMP_LINE}
"$fn" lumocli "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
printf '%s\n' "$options"
((${#COMPREPLY[@]} == 0)) || printf '%s\0' "${COMPREPLY[@]}"
'''

BUCKET_WORDS = ["list", "ls", "new", "n", "info", "remove", "rm", "clean", "uploads", "du", "split",
                "help", "h"]
TOP_WORDS = ["config", "list", "ls", "copy", "cp", "move", "mv", "sync", "bucket", "object", "stats",
             "help", "h"]
GET_FLAGS = ["--output", "--range", "--force", "--bwlimit", "--resume", "--sse-c-key-file",
             "--help"]
# What a written object carries, on every command that writes objects.
OBJECT_FLAGS = ["--metadata", "--cache-control", "--content-disposition", "--content-encoding",
                "--content-language", "--storage", "--tag", "--acl", "--sse", "--sse-kms-key-id",
                "--sse-c-key-file"]
COPY_FLAGS = ["--prefix", "--include", "--exclude", "--recursive", "--force", "--jobs", "--mime",
              "--from", "--to", "--bwlimit", "--no-resume", "--resume", "--json", *OBJECT_FLAGS,
              "--sse-c-source-key-file", "--help"]


def comp_words(line):
    """The words bash hands a completion function for a command line with
    the cursor at its end: split at blanks (a trailing blank starts an empty
    word) and around "=", which is in COMP_WORDBREAKS."""
    words = []
    for word in line.split(" "):
        parts = word.split("=")
        for i, part in enumerate(parts):
            if i > 0:
                words.append("=")
            if part or i == len(parts) - 1:
                words.append(part)
    return words


class CompletionTest(unittest.TestCase):

    def setUp(self):
        if not COMPLETION:
            self.fail("LUMOCLI_COMPLETION is not set: run the module through CTest")
        if not os.path.isfile(COMPLETION):
            self.fail(f"completion script not built at {COMPLETION}")

    def complete(self, line):
        words = comp_words(line)
        p = subprocess.run(["bash", "--norc", "--noprofile", "-c", DRIVER, COMPLETION, *words],
                           capture_output=True, timeout=30)
        self.assertEqual((p.returncode, p.stderr), (0, b""), line)
        registration, options, candidates = p.stdout.split(b"\n", 2)
        self.assertRegex(registration.decode(), r"^complete -F \w+ lumocli$", line)
        self.assertIn(options, (b"", b"-o default;"), line)
        files = options == b"-o default;"
        return [c.decode() for c in candidates.split(b"\0")[:-1]], files

    def test_candidates(self):
        # (command line, candidates, whether bash falls back to file names)
        cases = [
            # Commands and aliases at each level.
            ("lumocli ", TOP_WORDS, False),
            ("lumocli b", ["bucket"], False),
            ("lumocli c", ["config", "copy", "cp"], False),
            ("lumocli bucket ", BUCKET_WORDS, False),
            ("lumocli bucket r", ["remove", "rm"], False),
            ("lumocli config s", ["switch"], False),
            ("lumocli object ", ["put", "get", "info", "remove", "rm", "presign", "help", "h"],
             False),
            ("lumocli object presign --", ["--expires", "--help"], False),
            ("lumocli z", [], False),
            # Flags of the level reached, through aliases too.
            ("lumocli --", ["--endpoint-url", "--region", "--profile", "--no-sign-request",
                            "--help", "--version"], False),
            ("lumocli copy --re", ["--recursive", "--resume"], False),
            ("lumocli cp --", COPY_FLAGS, False),
            ("lumocli object get --", GET_FLAGS, False),
            ("lumocli bucket ls --", ["--delimiter", "--prefix", "--marker", "--max-keys",
                                      "--with-detail", "--all", "--json", "--help"], False),
            ("lumocli bucket n --s", ["--storage"], False),
            ("lumocli bucket --", ["--help"], False),
            ("lumocli bucket info --", ["--json", "--help"], False),
            ("lumocli stats --e", ["--end"], False),
            ("lumocli copy --x", [], False),
            # Flags before the command, flag values and the words after them.
            ("lumocli --help b", ["bucket"], False),
            ("lumocli copy --prefix photos/ --f", ["--force", "--from"], False),
            ("lumocli copy --prefix --f", [], True),  # the word after --prefix is its value
            ("lumocli copy --prefix=photos/ --e", ["--exclude"], False),
            ("lumocli copy --recursive --f", ["--force", "--from"], False),
            ("lumocli bucket list --max-keys 10 --w", ["--with-detail"], False),
            ("lumocli object get --output ", [], True),
            ("lumocli object get --output=", [], True),
            ("lumocli object get --output=notes", [], True),
            # Arguments are file names; flags may follow them, but not "--".
            ("lumocli copy ", [], True),
            ("lumocli object get notes.txt --r", ["--range", "--resume"], False),
            ("lumocli copy a b -- --f", [], True),
            ("lumocli bucket list ", [], True),
            # Help topics are the commands of the help command's level.
            ("lumocli help ", TOP_WORDS, False),
            ("lumocli help s", ["sync", "stats"], False),
            ("lumocli h b", ["bucket"], False),
            ("lumocli bucket help ", BUCKET_WORDS, False),
            ("lumocli bucket h c", ["clean"], False),
            ("lumocli help bucket ", [], False),
            ("lumocli help zz", [], False),
            # A word that names no command ends the completion.
            ("lumocli nosuch ", [], False),
            ("lumocli bucket nosuch --", [], False),
        ]
        for line, want, files in cases:
            with self.subTest(line=line):
                self.assertEqual(self.complete(line), (want, files), line)

    def test_sourcing_adds_only_its_own_functions(self):
        # The script is sourced into interactive shells: it may define its
        # own functions and register the completion, and nothing else; no
        # variable or shell option may change.
        state = ('declare -p | grep -Ev "^declare -[-a-zA-Z]* (BASH_[A-Z_]+|PIPESTATUS|_)="; '
                 'declare -F; shopt; set -o')
        p = subprocess.run(
            ["bash", "--norc", "--noprofile", "-c",
             f'{state}; echo "<sourced>"; source "$0"; {state}', COMPLETION],
            capture_output=True, timeout=30)
        self.assertEqual((p.returncode, p.stderr), (0, b""))
        before, after = (part.decode().splitlines()
                         for part in p.stdout.split(b"<sourced>\n"))
        added = sorted(set(after) - set(before))
        removed = sorted(set(before) - set(after))
        self.assertEqual(removed, [])
        self.assertIn("declare -f _lumocli", added)
        for line in added:
            self.assertRegex(line, r"^declare -f _lumocli(_[a-z]+)?$")


if __name__ == "__main__":
    unittest.main()
