#include "app/lib.hpp"

int main() { return trelvo_lib::run(); }
