"""Fake masters of the IO-Link JSON REST API (see master.py)."""
from .master import FakeRestMaster, BALLUFF_MAC, SICK_MAC, GENERIC_MAC

__all__ = ["FakeRestMaster", "BALLUFF_MAC", "SICK_MAC", "GENERIC_MAC"]
