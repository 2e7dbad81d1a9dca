import glob
import os
import shutil
import subprocess

import pytest

import kestrix.base.Tarvosk as Tarvosk

MODULES = ["Tarvosk", "_CorvaneBase", "_Quellin", "_Corvane"]


@pytest.mark.skipif(shutil.which("nm") is None, reason="binutils' nm is not installed")
@pytest.mark.parametrize("name", MODULES)
def test_module_exports_only_its_init_function(name):
    folder = os.path.dirname(Tarvosk.__file__)
    (path,) = glob.glob(os.path.join(folder, name + ".*.so"))
    out = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True, check=True).stdout
    assert [line.split()[-1] for line in out.splitlines() if line.strip()] == ["PyInit_" + name]
