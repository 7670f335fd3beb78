"""Archive formats as written: what stowa wrote before stays byte for byte
the same, and --format and its shorthands choose the layout."""
import pathlib

import pytest

from conftest import run
import golden_tree

DATA = pathlib.Path(__file__).resolve().parent / "data"


@pytest.mark.parametrize("golden, options", [
    ("golden-legacy.bin", []),
    ("golden-ustar.bin", ["--posix"]),
])
def test_written_bytes_match_the_golden_archive(workdir, golden, options):
    golden_tree.make_tree(workdir)
    result = run(golden_tree.create_command("out.bin", *options))
    assert result.status == 0, result
    assert (workdir / "out.bin").read_bytes() == (DATA / golden).read_bytes()
