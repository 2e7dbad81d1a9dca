"""A fake ifm IO-Link master: its data tree and data points (model.py) behind a
pseudo-terminal that speaks the ifm USB frame (usb.py)."""
