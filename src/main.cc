// Process entry of ko; everything else lives in the ko_app library.
#include "src/cli/entry.h"

int main(int argc, char** argv) {
  ko::ko_main(argc, argv);
  return 0;
}
