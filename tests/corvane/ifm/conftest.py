from peers.ifm.bench import bench, master  # noqa: F401 (fixtures)
