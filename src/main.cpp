/*
 * Sets up logging, logs that nothing is served yet, and exits with status 1.
 */
#include "src/logging.h"

int main() {
  qo::log::init_logging();
  qo::log::info("qo_sandboxd", "not serving yet");
  return 1;
}
