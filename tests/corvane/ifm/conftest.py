from peers.ifm.bench import bench, ifmNet, ipBench, master  # noqa: F401 (fixtures)
