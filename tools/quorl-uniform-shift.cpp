// Ranks with the blend of the uniform and shift vectors.
#include "app/driver.h"

int main(int argc, char** argv) { return quorl::run(argc, argv, quorl::recipe_named("quorl-uniform-shift")); }
