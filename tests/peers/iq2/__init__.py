"""Fake IQ2 masters: the IQI telegram model (master.py) served over TCP on 127.0.50.x
port 10001 and over a pseudo-terminal, and the UDP discovery responder (discovery.py)."""
