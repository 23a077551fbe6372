"""Runs the README's commands as written, so that they cannot drift from
what works: the Quick start's demo in the source tree, the folder recipe in
a fresh folder, and the Python install in a fresh virtual environment (its
offline form: no package index is reachable here). Run by CTest:

  readme_check.py SOURCE TOOL_DIR WORK
"""
import os
import re
import shutil
import subprocess
import sys

source, tool_dir, work = sys.argv[1:4]
readme = open(os.path.join(source, "README.md"), encoding="utf-8").read()
sample = open(os.path.join(source, "samples", "frame.jpg"), "rb").read()


def section(title):
    start = readme.index("\n## " + title + "\n")
    end = readme.find("\n## ", start + 4)
    return readme[start:end if end >= 0 else len(readme)]


def commands(title):
    """The shell commands of the section's first sh block."""
    block = re.search(r"```sh\n(.*?)```", section(title), re.S).group(1)
    return [line for line in block.replace("\\\n", " ").splitlines() if line.strip()]


def run(command, cwd, path_first=None):
    env = dict(os.environ)
    if path_first:
        env["PATH"] = path_first + os.pathsep + env["PATH"]
    done = subprocess.run(["bash", "-eo", "pipefail", "-c", command], cwd=cwd, env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if done.returncode != 0:
        sys.exit(f"README command failed with {done.returncode}: {command}\n{done.stdout}")
    return done.stdout


shutil.rmtree(work, ignore_errors=True)
os.makedirs(work)

# Quick start: the demo repairs a copy of the sample, then finds its tables.
demo = [c for c in commands("Quick start") if "--preset demo" in c]
said = run(demo[0], source)
assert "adding DHT" in said and "nothing to do" in said, said

# A folder of frames, in a fresh folder.
folder = os.path.join(work, "folder")
os.makedirs(os.path.join(folder, "frames", "sub"))
for name in ("a.jpg", "sub/b.JPEG"):
    open(os.path.join(folder, "frames", name), "wb").write(sample)
run(commands("A folder of frames")[0], folder, tool_dir)
log = open(os.path.join(folder, "dhtfix.log")).read()
assert log.count("adding DHT") == 2 and log.count("read 8927 bytes") == 2, log
for name in ("a.jpg", "sub/b.JPEG"):
    assert len(open(os.path.join(folder, "frames", name), "rb").read()) == len(sample) + 420, name

# Python: the virtual environment as written, then the offline install.
python = os.path.join(work, "python-check")
shutil.copytree(os.path.join(source, "python"), os.path.join(python, "python"),
                ignore=shutil.ignore_patterns("build", "dist", "*.egg-info", "__pycache__"))
setup = section("Frames in a program")
# The online install (pip install ./python) needs the package index for its
# isolated build; the offline form the README gives beside it runs here.
venv = [c for c in commands("Frames in a program") if c.startswith("python3 -m venv")]
run(venv[0], python, os.path.dirname(sys.executable))
offline = re.search(r"`(\.venv/bin/pip install --no-build-isolation[^`]*)`", setup).group(1)
run(offline, python)
repaired = run(".venv/bin/python -c 'import dhtfix, sys; sys.stdout.write(dhtfix.repair(open(sys.argv[1], \"rb\").read()).hex())' "
               + os.path.join(source, "samples", "frame.jpg"), python)
assert bytes.fromhex(repaired.strip()) == open(os.path.join(folder, "frames", "a.jpg"), "rb").read(), "as the tool"
print("the README's demo, folder recipe and Python install work as written")
