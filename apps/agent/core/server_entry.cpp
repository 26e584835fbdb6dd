#include "server.h"

int main() { return orv::run(); }
