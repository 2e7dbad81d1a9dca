"""The class-builder probe module (tests/cpp/builder_probe.cpp), loaded once per test run."""
import importlib.util
import os
import sys

import pytest


def load_probe():
    if "_builder_probe" in sys.modules:
        return sys.modules["_builder_probe"]
    here = os.path.dirname(os.path.abspath(__file__))
    build = os.environ.get("KX_TEST_BUILD_DIR", os.path.join(here, "..", "..", "build", "release"))
    folder = os.path.join(build, "tests", "cpp")
    names = [f for f in os.listdir(folder) if f.startswith("_builder_probe") and f.endswith(".so")] if os.path.isdir(folder) else []
    if not names:
        pytest.skip("class-builder probe module not built (run scripts/test.sh)", allow_module_level=True)
    spec = importlib.util.spec_from_file_location("_builder_probe", os.path.join(folder, names[0]))
    mod = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(mod)
    sys.modules["_builder_probe"] = mod
    return mod
