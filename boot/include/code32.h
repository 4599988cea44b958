// Put first into every source of the 32-bit image flavour (zk_image_code32):
// the compiler writes 32-bit code, the 64-bit assembler takes it as such.
#pragma once
asm(".code32");
