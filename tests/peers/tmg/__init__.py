"""Fake TMG masters on UDP and a fake Balluff web server, with the network namespace the
tests run them in (ports 1999, 2000 and 80 are fixed)."""
