"""The set-up's Python: on a Python that pyproject.toml's requires-python does not admit, the
set-up (scripts/setup.sh) and the README's two commands (scripts/example.sh, scripts/test.sh)
stop at once, before they create or install anything, with a message that names the Pythons
they need. Three ways to meet another Python:

- KX_VENV names a venv of it;
- the tree's .venv exists already with it;
- there is no .venv, and the only Python on the machine is another one.

The commands run in a copy of the scripts (with pyproject.toml and constraints.txt) in a
temporary directory, with a PATH of bash and dirname only, a HOME of their own and pip kept off
every index, so that a set-up that did not stop could neither reach the worktree nor install
anything. The "venvs" of another Python are stand-ins (an interpreter script that answers `-c`
code with that version and refuses everything else) and, where this machine has other Pythons,
real venvs made with `--without-pip`."""
import collections
import glob
import os
import shutil
import subprocess
import sys
import time
import tomllib

import pytest
from packaging.specifiers import SpecifierSet

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
COMMANDS = ["scripts/setup.sh", "scripts/example.sh", "scripts/test.sh"]
STOPS_WITHIN = 20  # seconds: the check is a shell step and one interpreter start
HANGS_AFTER = 120  # seconds: a command still running then has gone on to set things up

with open(os.path.join(ROOT, "pyproject.toml"), "rb") as f:
    REQUIRES = SpecifierSet(tomllib.load(f)["project"]["requires-python"])
ADMITTED = ["3.%d" % minor for minor in range(8, 30) if "3.%d.0" % minor in REQUIRES]
OTHERS = [v for v in ("3.11", "3.12", "3.14") if v not in ADMITTED]


def version_of(python):
    try:
        out = subprocess.run(
            [python, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
            capture_output=True, text=True, timeout=30)
    except OSError:
        return None
    return out.stdout.strip() if out.returncode == 0 else None


def find_python(version):
    """An interpreter of this machine that runs as Python <version> (a pyenv shim of a version
    that is not selected does not), or None."""
    names = [shutil.which("python" + version)]
    names += sorted(glob.glob(os.path.expanduser("~/.pyenv/versions/%s.*/bin/python3" % version)))
    for name in names:
        if name and version_of(name) == version:
            return name
    return None


def stand_in(path, version):
    """Writes an interpreter at <path> that says it is Python <version>: `-c` code runs with
    sys.version_info and sys.version of that version; anything else (pip, venv) fails."""
    major, minor = version.split(".")
    fields = collections.namedtuple("version_info", "major minor micro releaselevel serial")
    info = repr(tuple(fields(int(major), int(minor), 9, "final", 0)))
    prelude = (
        "import collections, sys;"
        "sys.version_info = collections.namedtuple("
        "'version_info', 'major minor micro releaselevel serial')(*%s);"
        "sys.version = '%s.9';"
        "code = sys.argv.pop(1);"
        "exec(compile(code, '<string>', 'exec'), {'__name__': '__main__'})" % (info, version))
    path.write_text(
        "#!/bin/sh\n"
        "case \"$1\" in\n"
        "    -c) shift; exec '%s' -I -c \"%s\" \"$@\" ;;\n"
        "    --version|-V) echo 'Python %s.9' ;;\n"
        "    *) echo 'a stand-in for Python %s: it answers version questions only' >&2; exit 1 ;;\n"
        "esac\n" % (sys.executable, prelude, version, version))
    path.chmod(0o755)


def make_venv(where, kind, version):
    """A venv of Python <version> at <where>: a stand-in, or a real one without pip."""
    if kind == "stand-in":
        (where / "bin").mkdir(parents=True)
        stand_in(where / "bin" / "python", version)
        return
    python = find_python(version)
    if python is None:
        pytest.skip("no Python %s on this machine" % version)
    subprocess.run([python, "-m", "venv", "--without-pip", str(where)], check=True, timeout=120)


@pytest.fixture
def sandbox(tmp_path):
    """(tree, tools, env): a copy of the scripts, a folder that is the commands' whole PATH
    (bash and dirname), and their environment (no KX_ settings)."""
    tree = tmp_path / "tree"
    shutil.copytree(os.path.join(ROOT, "scripts"), tree / "scripts")
    for name in ("pyproject.toml", "constraints.txt"):
        shutil.copy(os.path.join(ROOT, name), tree / name)
    tools = tmp_path / "bin"
    tools.mkdir()
    for tool in ("bash", "dirname"):
        os.symlink(shutil.which(tool), tools / tool)
    home = tmp_path / "home"
    home.mkdir()
    env = {k: v for k, v in os.environ.items() if not k.startswith(("KX_", "PIP_"))}
    env.update(PATH=str(tools), HOME=str(home), PYENV_ROOT=str(home / ".pyenv"), PIP_NO_INDEX="1",
               PIP_CONFIG_FILE=os.devnull)
    return tree, tools, env


def listing(*dirs):
    return {os.path.join(d, name) for top in dirs
            for d, subdirs, files in os.walk(top) for name in subdirs + files}


def run(command, tree, env):
    """Runs <command> in <tree>; returns (exit code, stderr, seconds) or fails when it is
    still running after HANGS_AFTER seconds."""
    start = time.monotonic()
    try:
        done = subprocess.run(["bash", command], cwd=tree, env=env, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=HANGS_AFTER)
    except subprocess.TimeoutExpired as e:
        pytest.fail("%s with another Python was still running after %d s (it did not stop at "
                    "the check); its output: %s" % (command, HANGS_AFTER, e.stderr or e.stdout))
    return done.returncode, done.stdout + done.stderr, time.monotonic() - start


def check_stopped(command, code, out, seconds, version):
    assert code != 0, "%s on Python %s went on: %s" % (command, version, out)
    assert seconds < STOPS_WITHIN, "%s on Python %s stopped only after %.1f s: %s" % (
        command, version, seconds, out)
    for needed in ADMITTED:
        assert "Python " + needed in out, "%s on Python %s: the message does not name %s: %r" % (
            command, version, needed, out)
    assert version in out, "%s: the message does not say which Python it met: %r" % (command, out)


VENVS = [("stand-in", v) for v in OTHERS if v != "3.11"] + [("venv", v) for v in OTHERS if v != "3.14"]


@pytest.mark.parametrize("command", COMMANDS)
@pytest.mark.parametrize("place", ["KX_VENV", ".venv"])
@pytest.mark.parametrize("kind,version", VENVS, ids=["%s %s" % row for row in VENVS])
def test_a_venv_of_another_python_stops_the_set_up_at_once(
        tmp_path, sandbox, command, place, kind, version):
    tree, _, env = sandbox
    if place == "KX_VENV":
        venv = tmp_path / "venv"
        env["KX_VENV"] = str(venv)
    else:
        venv = tree / ".venv"
    make_venv(venv, kind, version)
    before = listing(tree, venv)
    code, out, seconds = run(command, tree, env)
    check_stopped(command, code, out, seconds, version)
    assert str(venv) in out, "the message does not name the venv: %r" % out
    assert listing(tree, venv) == before, "%s created or installed something before it stopped" % command


@pytest.mark.parametrize("command", COMMANDS)
def test_no_admitted_python_on_the_machine_stops_the_set_up_at_once(sandbox, command):
    """No .venv, no KX_VENV, and the only python3 on PATH (and none in ~/.pyenv) is another
    Python: the set-up does not make a venv of it."""
    tree, tools, env = sandbox
    version = OTHERS[0]
    stand_in(tools / "python3", version)
    before = listing(tree)
    code, out, seconds = run(command, tree, env)
    check_stopped(command, code, out, seconds, version)
    assert listing(tree) == before, "%s created or installed something before it stopped" % command
