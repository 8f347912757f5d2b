// Process entry of ko; everything else lives in the ko_app library.
#include "src/main/entry.h"
#include "src/main/heap.h"

int main(int argc, char** argv) {
  ko::prepare_heap();
  ko::ko_main(argc, argv);
  return 0;
}
