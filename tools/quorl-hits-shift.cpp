// Ranks with the blend of the shift and hitscore vectors.
#include "app/driver.h"

int main(int argc, char** argv) { return quorl::run(argc, argv, quorl::recipe_named("quorl-hits-shift")); }
