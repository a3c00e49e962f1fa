// Owns the precompiled header that every test binary reuses; never run.
int main() { return 0; }
