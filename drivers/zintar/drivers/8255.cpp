// 8255: standalone Intel 8255 chips at configured I/O bases, each one
// digital I/O subdevice of a Zintar device.
//
// The device configuration lists the I/O bases; the first zero ends the
// list. Each chip takes four ports.
#include "zk_host/device.h"
#include "zk_host/io.h"
#include "zk_host/module.h"
#include "zk_host/zintar.h"

#define DEV_8255_IOSIZE 4

static int dev_8255_attach(struct zintar_device *dev, struct zintar_devconfig *it) {
    int nsubdev = 0;
    while (nsubdev < ZINTAR_NDEVCONFOPTS && it->options[nsubdev])
        nsubdev++;

    if (!nsubdev) {
        _dev_warn(dev->class_dev, "no devices specified\n");
        return -EINVAL;
    }

    int ret = zintar_alloc_subdevices(dev, nsubdev);
    if (ret) return ret;

    for (int i = 0; i < dev->n_subdevices; i++) {
        struct zintar_subdevice *s = &dev->subdevices[i];
        // Bases are port numbers; the option field only carries them as ints.
        unsigned long iobase = static_cast<unsigned int>(it->options[i]);

        // Ports another driver holds leave that chip out, the others still attach.
        if (__zintar_request_region(dev, iobase, DEV_8255_IOSIZE)) {
            s->type = ZINTAR_SUBD_UNUSED;
            continue;
        }
        ret = subdev_8255_init(dev, s, nullptr, iobase);
        if (ret) {
            __release_region(&ioport_resource, iobase, DEV_8255_IOSIZE);
            s->type = ZINTAR_SUBD_UNUSED;
            return ret;
        }
    }
    return 0;
}

static void dev_8255_detach(struct zintar_device *dev) {
    for (int i = 0; i < dev->n_subdevices; i++) {
        struct zintar_subdevice *s = &dev->subdevices[i];
        if (s->type != ZINTAR_SUBD_UNUSED)
            __release_region(&ioport_resource, subdev_8255_regbase(s), DEV_8255_IOSIZE);
    }
}

static struct zintar_driver dev_8255_driver = {
    .next = nullptr,
    .driver_name = "8255",
    .module = THIS_MODULE,
    .attach = dev_8255_attach,
    .detach = dev_8255_detach,
    .board_name = nullptr,
    .num_names = 0,
    .offset = 0,
};

extern "C" int init_module(void) {
    return zintar_driver_register(&dev_8255_driver);
}

extern "C" void cleanup_module(void) {
    zintar_driver_unregister(&dev_8255_driver);
}

ZK_MODULE_DESCRIPTION("Zintar driver for standalone 8255 devices");
ZK_MODULE_LICENSE("GPL");
