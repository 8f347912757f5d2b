// Process entry of ko.
#include <cstdio>

int main() {
  std::puts("ko " KO_VERSION);
  return 0;
}
