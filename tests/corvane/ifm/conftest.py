from peers.ifm.bench import bench, ipBench, master  # noqa: F401 (fixtures)
