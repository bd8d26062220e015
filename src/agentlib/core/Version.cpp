// Placeholder so the library has a source while the core services are built.
namespace kesto { int versionPlaceholder() { return 0; } }
