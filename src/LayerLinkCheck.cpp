// Linked with every object of one layer library and only the libraries below
// it: an unresolved symbol here is a call from a layer to one above it.
int main() {
    return 0;
}
