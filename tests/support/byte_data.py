"""Byte data as a caller may hand it to a write: what bytes() takes as data is data, any
iterable of byte values included. Each entry makes a new object holding the bytes 41 42
("AB"), so that a generator is fresh for every use."""
import collections

SEQUENCES = {
    "list": lambda: [0x41, 0x42],
    "tuple": lambda: (0x41, 0x42),
    "range": lambda: range(0x41, 0x43),
    "deque": lambda: collections.deque([0x41, 0x42]),
    "generator": lambda: (b for b in (0x41, 0x42)),
}

# Data that one pass uses up. Given as the one value of several ports, it must still reach
# every port as the bytes 41 42 do.
ONE_PASS = {
    "generator": SEQUENCES["generator"],
    "iterator": lambda: iter(b"AB"),
}


def data_id(data):
    """A test id of byte data that is the same in every process (a memoryview's repr names
    its address, which differs between the parallel runners' collections)."""
    if isinstance(data, memoryview):
        return "memoryview(%r)" % bytes(data)
    return repr(data)
