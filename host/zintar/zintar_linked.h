// What tests reach of the fake Zintar core and its 8255 subdevice module
// beyond their exports.
#pragma once

#ifdef ZK_MODULE_LINKED
// Linked into a test, the two have no module entries of their own.
extern "C" int zintar_core_load(void);
extern "C" void zintar_core_unload(void);
extern "C" int zintar_8255_load(void);
extern "C" void zintar_8255_unload(void);
#endif

// Failure injection of subdev_8255_init: the nth call from now (1 = next)
// returns zintar_8255_fail_error instead of setting the subdevice up.
// Loaded as a module file, tests find these through zk_module_symbol with
// any_global.
extern "C" int zintar_8255_fail_nth;
extern "C" int zintar_8255_fail_error;
// Successful subdev_8255_init calls since load.
extern "C" int zintar_8255_init_count;
