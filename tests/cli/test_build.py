"""The build delivers every program under its own name."""
import os

from conftest import BUILD_DIR


def test_programs_are_built():
    for name in ("stowa", "install", "test", "[", "update"):
        path = BUILD_DIR / name
        assert path.exists(), name
        assert os.access(path, os.X_OK), name


def test_bracket_is_the_tester():
    assert os.path.realpath(BUILD_DIR / "[") == os.path.realpath(BUILD_DIR / "test")
