// orv-daemon: the Orvane Server HTTP/JSON daemon.
#include "core/Daemon.hpp"

int main(int argc, char** argv) {
    return orv::runDaemon(argc, argv);
}
