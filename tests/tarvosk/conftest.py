import pytest

import kestrix.base.Tarvosk as Tarvosk


@pytest.fixture
def no_api():
    """No API object in the registry for the test (the previous one is restored)."""
    old = Tarvosk.CommonDriverManager.iodd
    Tarvosk.CommonDriverManager.iodd = None
    yield
    Tarvosk.CommonDriverManager.iodd = old
