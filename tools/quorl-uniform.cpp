// Ranks with the uniform teleport vector.
#include "app/driver.h"

int main(int argc, char** argv) { return quorl::run(argc, argv, quorl::recipe_named("quorl-uniform")); }
