// Boot interrupt descriptor tables. The image installs no handlers yet: the
// loaders' own state stays in place until the kernel takes over.

extern "C" {
void idt_install_stage1(void) {}
void idt_install_stage2(void) {}
void idt_teardown(void) {}
}
