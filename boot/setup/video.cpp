#include "setup.h"
extern "C" void setup_set_video(void) {}
