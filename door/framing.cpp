#include "door/door_tavo.h"

char DoorTavo::genCheckNum(char* buf, int pos, int len) {
  char check = 0;
  for (int i = pos; i < len; ++i) check ^= buf[i];
  return check;
}

void DoorTavo::BuildFrame(unsigned char /*code*/) {}
