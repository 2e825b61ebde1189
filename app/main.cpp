/*
 * Passes the arguments to run_app; falling off main's end returns 0.
 */
#include "app/lib.hpp"

int main(int argc, char** argv) {
  pellomire::app::run_app(argc, argv);
}
