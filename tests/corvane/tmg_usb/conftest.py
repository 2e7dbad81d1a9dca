from peers.tmg_usb.bench import bench, line, sleeps  # noqa: F401 (fixtures)
