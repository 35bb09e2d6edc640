// brivon-util: the maintenance utility of a node's on-disk data.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
   // The command groups (version, block-log, bls, snapshot, chain-state) are
   // registered here as they land; until then the program only reports usage.
   const bool asked_for_help = argc > 1 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0);
   std::fprintf(asked_for_help ? stdout : stderr,
                "Usage: %s SUBCOMMAND\n\nSubcommands:\n"
                "  version      retrieve version information\n"
                "  block-log    block log utility\n"
                "  bls          bls utility\n"
                "  snapshot     snapshot utility\n"
                "  chain-state  chain utility\n",
                argc > 0 ? argv[0] : "brivon-util");
   return asked_for_help ? 0 : 1;
}
