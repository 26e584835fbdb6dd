/*
 * Hands control to orv::run and returns its result as exit status.
 */
#include "bridge/server.h"

int main() { return orv::run(); }
