"""The network namespace of the TMG fakes, under its older name (the benchmarks import it
from here): the one of peers/netns.py."""
from peers.netns import NetNamespace, available, namespace_or_skip  # noqa: F401
