/*
 * Entry point: prepares standard I/O, then returns the dispatcher's result for the UTF-8
 * arguments.
 */
#include "util/process.h"
#include "vurn/dispatch.h"

int main(int argc, char** argv) {
  vurn::util::init_stdio();
  return vurn::run(vurn::util::utf8_args(argc, argv));
}
