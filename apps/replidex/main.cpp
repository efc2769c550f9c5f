#include <cstdio>
int main() { std::puts("replidex"); return 0; }
