// Keeps the plain C++ object library non-empty while a module has no codec yet.
namespace kx::pure {
int anchor() { return 0; }
}
