#include "Orvane.hpp"

int main(int argc, char** argv) {
    return orv::client::runOrvane(argc, argv);
}
