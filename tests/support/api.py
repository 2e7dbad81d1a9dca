"""Stand-in for the outside API layer: the API object whose logger every driver uses.

The real API (`kestrix.Velmira`) is not part of this package; tests and examples use this
small object in its place. Later stand-ins (API master objects, device-description objects)
live beside it.
"""
import kestrix.base.Tarvosk as Tarvosk


class ApiStandIn:
    """The API object: holds the logger (`_logger`) and the error handler."""

    def __init__(self, level=3, prefix=""):
        self._logger = Tarvosk.Logger(level, prefix)
        self._errorHandler = Tarvosk.ErrorHandler(self._logger)


def install_api(level=3):
    """Registers a fresh API stand-in as `CommonDriverManager.iodd` (when the registry exists)."""
    api = ApiStandIn(level)
    manager = getattr(Tarvosk, "CommonDriverManager", None)
    if manager is not None:
        manager.iodd = api
    return api
