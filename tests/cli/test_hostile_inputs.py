"""Hostile input: whatever it is given, a program answers with a message and
its exit status, never with a crash, and leaves the user's files alone.

Each case here is the smallest form of an input that once broke a program.
"""
import pytest

from conftest import base_env, program, run

# A small stack limit. The kernel still allows 128 KiB of arguments under
# it, so a long expression can hold more words than recursion over them
# would survive.
SMALL_STACK_KIB = 256


def run_with_small_stack(argv):
    """Runs a built program, invoked by the name argv[0], with the stack
    limited to SMALL_STACK_KIB."""
    script = f'ulimit -s {SMALL_STACK_KIB} && exec -a "$0" "$1" "${{@:2}}"'
    return run(["bash", "-c", script, argv[0], program(argv[0]), *argv[1:]], env=base_env())


def nested(depth, inner):
    return ["("] * depth + inner + [")"] * depth


@pytest.mark.parametrize("words, status", [
    # Long chains are evaluated in full, however long, and both operators
    # still see every operand.
    (["x"] + ["-a", "x"] * 5000, 0),
    (["x"] + ["-a", "x"] * 4999 + ["-a", ""], 1),
    ([""] + ["-o", ""] * 5000, 1),
    ([""] + ["-o", ""] * 4999 + ["-o", "x"], 0),
    ([""] + ["-a", "x"] * 2500 + ["-o", "x"], 0),
    # Deep but reasonable nesting still works.
    (nested(500, ["x"]), 0),
    (nested(500, ["!", "x"]), 1),
    (nested(499, ["(", "", ")", "-o", "-n", "y"]), 0),
], ids=["and-true", "and-false-at-end", "or-false", "or-true-at-end", "and-chain-then-or",
        "nested-true", "nested-negated", "nested-or"])
def test_long_expressions_are_evaluated(words, status):
    result = run_with_small_stack(["test"] + words)
    assert (result.status, result.err) == (status, b"")


@pytest.mark.parametrize("argv0, extra", [("test", []), ("[", ["]"])])
def test_nesting_deeper_than_the_stack_is_a_syntax_error(argv0, extra):
    words = nested(5000, ["x"]) + extra
    result = run_with_small_stack([argv0] + words)
    assert result.status == 1
    assert result.err.endswith(b": expression nested too deeply\n")
