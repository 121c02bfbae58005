// Entry point: placeholder until the process shell lands.
#include <cstdio>
int main() { std::puts("client 1.0.0"); return 0; }
