#pragma once
// The optimizing compiler bound to the chain's action context: its runtime for the forced
// optimizing VM type and its tier for tier-up, installed for every controller the program
// builds. The entry hook installs it once the compile monitor runs; without a monitor no
// compile could ever finish, so the program keeps its base runtimes only.

namespace korvo::chain::zulvmoc {

void install_chain_binding();

} // namespace korvo::chain::zulvmoc
