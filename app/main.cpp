// Placeholder entry point until the core lands.
#include <cstdio>

int main() {
  std::puts("velmora");
  return 0;
}
