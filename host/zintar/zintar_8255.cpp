// The 8255 subdevice module of the Zintar core: makes a subdevice the 24
// digital lines (ports A, B, C) of an 8255 at a register base.
#include "zk_host/io.h"
#include "zk_host/memory.h"
#include "zk_host/module.h"
#include "zk_host/zintar.h"

#include "zintar_linked.h"

#define I8255_CTRL_REG 3
// Mode set, mode 0, ports A, B and C all inputs.
#define I8255_CTRL_ALL_INPUT 0x9b

#define I8255_DIR_OUT 1

extern "C" {
__attribute__((visibility("default"))) int zintar_8255_fail_nth;
__attribute__((visibility("default"))) int zintar_8255_fail_error = -ENOMEM;
__attribute__((visibility("default"))) int zintar_8255_init_count;
}

namespace {

struct subdev_8255_private {
    unsigned long regbase;
    subdev_8255_io_t io;
};

int default_io(struct zintar_device *, int dir, int port, int data, unsigned long regbase) {
    if (dir == I8255_DIR_OUT) {
        outb((u8)data, regbase + (unsigned long)port);
        return 0;
    }
    return inb(regbase + (unsigned long)port);
}

int zintar_8255_init(void) {
    return 0;
}
void zintar_8255_exit(void) {}

} // namespace

ZK_API int subdev_8255_init(struct zintar_device *dev, struct zintar_subdevice *s,
                            subdev_8255_io_t io, unsigned long regbase) {
    if (zintar_8255_fail_nth > 0 && --zintar_8255_fail_nth == 0) return zintar_8255_fail_error;

    auto *priv = static_cast<struct subdev_8255_private *>(
        kzalloc(sizeof(struct subdev_8255_private), GFP_KERNEL));
    if (!priv) return -ENOMEM;
    priv->regbase = regbase;
    priv->io = io ? io : default_io;

    s->private_data = priv;
    s->type = ZINTAR_SUBD_DIO;
    s->n_chan = 24;
    s->maxdata = 1;
    s->state = 0;
    s->io_bits = 0;
    priv->io(dev, I8255_DIR_OUT, I8255_CTRL_REG, I8255_CTRL_ALL_INPUT, regbase);
    zintar_8255_init_count++;
    return 0;
}

ZK_API unsigned long subdev_8255_regbase(struct zintar_subdevice *s) {
    auto *priv = static_cast<struct subdev_8255_private *>(s->private_data);
    return priv ? priv->regbase : 0;
}

ZK_EXPORT(subdev_8255_init);
ZK_EXPORT(subdev_8255_regbase);

#ifdef ZK_MODULE_LINKED
extern "C" int zintar_8255_load(void) {
    return zintar_8255_init();
}
extern "C" void zintar_8255_unload(void) {
    zintar_8255_exit();
}
#else
ZK_MODULE_INIT(zintar_8255_init)
ZK_MODULE_EXIT(zintar_8255_exit)
#endif

ZK_MODULE_DESCRIPTION("8255 subdevices of the Zintar core (host layer)");
ZK_MODULE_LICENSE("GPL");
