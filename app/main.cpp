#include <cstdio>

int main() {
    std::puts("Vorlind Music");
    return 0;
}
