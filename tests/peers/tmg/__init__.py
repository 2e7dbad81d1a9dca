"""Fake TMG masters on UDP and a fake Balluff web server; the tests run them in a network
namespace of their own (peers/netns.py: ports 1999, 2000 and 80 are fixed)."""
