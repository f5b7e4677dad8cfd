// globals.cpp -- the tool-module globals that engine code reads, for test programs
#include "engine/types.h"

uint32_t currBlockSize = 61440;
uint32_t currCompression = 5;
