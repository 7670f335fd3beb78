"""Builds of stowa for benchmarks that compare two of them in one run.

A build of another commit comes from a detached git worktree in a temporary
directory; a variant of the current tree is the same sources with extra
compiler definitions.  Both are release builds like the default one.
"""
import os
import pathlib
import shutil
import subprocess

ROOT = pathlib.Path(__file__).resolve().parents[1]
JOBS = str(os.cpu_count() or 2)


def build(source, build_dir, definitions=()):
    """Configures and builds the stowa target of source in build_dir; returns
    the program's path."""
    flags = " ".join(f"-D{d}" for d in definitions)
    subprocess.run(["cmake", "-S", str(source), "-B", str(build_dir),
                    "-DCMAKE_BUILD_TYPE=RelWithDebInfo", f"-DCMAKE_CXX_FLAGS={flags}"],
                   check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", str(build_dir), "-j", JOBS, "--target", "stowa"],
                   check=True, stdout=subprocess.DEVNULL)
    return pathlib.Path(build_dir) / "stowa"


def build_commit(commit, work):
    """stowa as of commit (anything git rev-parse takes), built under work."""
    source = pathlib.Path(work) / "source"
    subprocess.run(["git", "-C", str(ROOT), "worktree", "add", "--detach", "--quiet",
                    str(source), commit], check=True)
    try:
        program = build(source, pathlib.Path(work) / "build")
        kept = pathlib.Path(work) / "stowa-base"
        shutil.copy2(program, kept)
        return kept
    finally:
        subprocess.run(["git", "-C", str(ROOT), "worktree", "remove", "--force", str(source)],
                       check=True)


def bench_dir():
    """A scratch directory on a tmpfs when there is one, so that the disk
    does not set the pace."""
    return "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None


def archive_steps(programs, work, timed, extracted_from):
    """The two timed steps both benchmarks alternate: creating
    work/WHICH.a from work/tree, and extracting work/EXTRACTED_FROM.a into
    a fresh work/out, each with programs[WHICH]."""
    def create(which):
        archive = work / f"{which}.a"
        if archive.exists():
            archive.unlink()
        return timed([programs[which], "-cf", str(archive), "tree"], work)

    def extract(which):
        out = work / "out"
        shutil.rmtree(out, ignore_errors=True)
        out.mkdir()
        return timed([programs[which], "-xf", str(work / f"{extracted_from}.a")], out)

    return create, extract
