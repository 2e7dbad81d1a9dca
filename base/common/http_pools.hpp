#pragma once
// The pool manager of an HTTP base driver keeps one pool of kept-alive connections per master
// address. urllib3 drops the least recently used pool beyond its number of pools (10 unless
// told), so with more masters each poll would open a new connection: the number is set far
// beyond the masters a base driver serves.
namespace kx {
constexpr int kHttpHostPools = 65536;
}  // namespace kx
