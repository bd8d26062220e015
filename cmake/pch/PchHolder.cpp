// Holds the precompiled headers the other targets reuse; nothing of its own.
namespace kesto_pch_holder {
int unused = 0;
}
