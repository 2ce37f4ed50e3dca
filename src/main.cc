#include "util/log.h"

int main(int, char**) { return 0; }
